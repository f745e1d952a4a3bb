#pragma once
// epoch_fetch: the account's current epoch from the task broker, passed back
// unchanged; only transport failures are tried again (three attempts).

#include <quelvo/base/clock.h>
#include <quelvo/base/http.h>
#include <quelvo/base/json.h>
#include <quelvo/base/result.h>

#include <string>

namespace quelvo::app {
class Dispatcher;
}

namespace quelvo::app::commands {

// GET <base without trailing "/">/v1/me/epoch with "Bearer <token>" (the
// token as given) over `client`; waits between attempts on `clock`.
Result<json::Value, std::string> epoch_fetch(Clock& clock, const http::Client& client, const std::string& base_url,
                                             const std::string& token);

// epoch_fetch over the task broker's shared client.
void bind_epoch(Dispatcher& d);

}  // namespace quelvo::app::commands
