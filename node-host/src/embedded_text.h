#pragma once
// Texts built into the program from files at build time (see CMakeLists.txt).

#include <string_view>

namespace quelvo::node_host::embedded {

std::string_view public_suffix_list();
std::string_view capability_surface_js();
std::string_view bootstrap_js();
// The runtime's compiled form of the two scripts (empty without the runtime).
std::string_view capability_surface_cache();
std::string_view bootstrap_cache();

}  // namespace quelvo::node_host::embedded
