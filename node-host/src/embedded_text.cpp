/*
 * Links five files into the program's read-only data and hands each out as a string_view.
 * QUELVO_EMBED places a file between a _begin and an _end label and declares both to C++, so an
 * accessor gets its length by subtracting one address from the other. Nothing is copied, and the
 * views stay valid for the life of the process.
 */
#include "embedded_text.h"

// The files are pulled in by the assembler; their paths come from the build.
#define QUELVO_EMBED(sym, file)                                   \
  __asm__(".section .rodata\n"                                    \
          ".balign 16\n"                                          \
          ".global " #sym "_begin\n" #sym "_begin:\n"             \
          ".incbin \"" file "\"\n"                                \
          ".global " #sym "_end\n" #sym "_end:\n"                 \
          ".byte 0\n"                                             \
          ".previous\n");                                         \
  extern "C" const char sym##_begin[];                            \
  extern "C" const char sym##_end[];

// Each use needs a symbol name of its own because the labels are global, and the file macro must
// expand to a string literal to join the .incbin line.
QUELVO_EMBED(quelvo_psl, QUELVO_PSL_FILE)
QUELVO_EMBED(quelvo_surface_js, QUELVO_SURFACE_JS_FILE)
QUELVO_EMBED(quelvo_bootstrap_js, QUELVO_BOOTSTRAP_JS_FILE)
QUELVO_EMBED(quelvo_surface_cache, QUELVO_SURFACE_CACHE_FILE)
QUELVO_EMBED(quelvo_bootstrap_cache, QUELVO_BOOTSTRAP_CACHE_FILE)

namespace quelvo::node_host::embedded {

// The zero byte comes after the _end label, so it is not counted: a 10-byte file gives a view of
// size 10.
std::string_view public_suffix_list() {
  return {quelvo_psl_begin, static_cast<std::size_t>(quelvo_psl_end - quelvo_psl_begin)};
}
std::string_view capability_surface_js() {
  return {quelvo_surface_js_begin, static_cast<std::size_t>(quelvo_surface_js_end - quelvo_surface_js_begin)};
}
std::string_view bootstrap_js() {
  return {quelvo_bootstrap_js_begin, static_cast<std::size_t>(quelvo_bootstrap_js_end - quelvo_bootstrap_js_begin)};
}

std::string_view capability_surface_cache() {
  return {quelvo_surface_cache_begin, static_cast<std::size_t>(quelvo_surface_cache_end - quelvo_surface_cache_begin)};
}
std::string_view bootstrap_cache() {
  return {quelvo_bootstrap_cache_begin, static_cast<std::size_t>(quelvo_bootstrap_cache_end - quelvo_bootstrap_cache_begin)};
}

}  // namespace quelvo::node_host::embedded
