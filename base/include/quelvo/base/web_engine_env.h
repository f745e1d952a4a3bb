#pragma once
// The environment a program with a web view gives itself before its toolkit
// starts, so that the web engine's own processes inherit it.

namespace quelvo::web_engine {

// Turns the graphics driver's shader cache off for this process and its
// children. That cache maps an index file in the person's cache folder
// without reserving its blocks: once that disk is full, the first shader
// stored ends the process with SIGBUS, and a page's web process ends again
// at each start. Compiling the engine's shaders again costs little. A person
// who set up the driver's cache (any MESA_SHADER_CACHE_*, MESA_GLSL_CACHE_*
// or MESA_DISK_CACHE_* variable) keeps it as they set it. Call before the
// toolkit starts: the engine's processes take the environment they start
// with.
void keep_shader_cache_off_disk();

}  // namespace quelvo::web_engine
