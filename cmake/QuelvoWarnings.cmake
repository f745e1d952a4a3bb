# Warning set shared by every target of ours (not by dependencies built in-tree).
add_library(quelvo_warnings INTERFACE)
target_compile_options(quelvo_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wimplicit-fallthrough
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
  $<$<BOOL:${QUELVO_WERROR}>:-Werror>)
