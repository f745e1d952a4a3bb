# Warning set shared by every target of ours (not by dependencies built in-tree).
add_library(quelvo_warnings INTERFACE)
target_compile_options(quelvo_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wimplicit-fallthrough
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
  $<$<BOOL:${QUELVO_WERROR}>:-Werror>)

# g++ 12 at -O3 (Release) raises two false alarms inside libstdc++'s inlined
# string code: -Wrestrict on a literal joined to a temporary string ("u" +
# std::to_string(n), GCC bug 105329) and -Wmaybe-uninitialized on the
# destructors of string members of local arrays. They come from every folder
# and every new line of that ordinary form, so they are silenced here, for
# that compiler and build type only; the ci preset (-O2) still reports both.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(quelvo_warnings INTERFACE
    $<$<AND:$<CONFIG:Release>,$<COMPILE_LANGUAGE:CXX>>:-Wno-restrict -Wno-maybe-uninitialized>)
endif()
