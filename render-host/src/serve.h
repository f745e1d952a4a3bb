#pragma once
// One render request: navigate, warm up, run the extraction script, and the
// answer line that tells how it went.

#include <string>

#include "protocol.h"
#include "web_view.h"

namespace quelvo::render_host {

// The answer line (without its line feed). Nothing already done is undone on
// a failure: a page that was loading keeps loading.
std::string render_serve_request(const Request& request, WebView& web);

}  // namespace quelvo::render_host
