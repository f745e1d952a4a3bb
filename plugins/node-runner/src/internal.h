#pragma once
// Pieces the plug-in's source files share and nobody else calls.

#include <string>
#include <string_view>

namespace quelvo::node_runner {

// Names the calling thread; the kernel keeps 15 bytes of it.
void name_thread(const std::string& name);

}  // namespace quelvo::node_runner
