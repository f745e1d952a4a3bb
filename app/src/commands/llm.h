#pragma once
// The desktop inference commands: llm_version, llm_download_engine,
// llm_download_model, llm_load, llm_unload and llm_generate, over the
// desktop backend. They keep no state and never reach the sidecar.

namespace quelvo::app {
class Dispatcher;
}

namespace quelvo::app::commands {
void bind_llm(Dispatcher& d);
}  // namespace quelvo::app::commands
