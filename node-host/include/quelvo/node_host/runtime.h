#pragma once
// The embedded Node.js runtime: one environment per process running the boot
// source as its main script, with the host's four linked bindings. Every
// binding call runs its host callback on a thread of its own and answers on
// the JavaScript thread, so the event loop never waits on the host.

#include <cstdint>
#include <string>
#include <string_view>

#include "quelvo/base/result.h"
#include "quelvo/bundle_spec/bundle_loader.h"

namespace quelvo::node_host {

// Answers are NUL-terminated texts handed back through the matching release.
using ScrapeCallback = char* (*)(const char* url, const char* script, std::int64_t timeout_ms,
                                 std::int64_t warmup_ms, bool block_resources);
using LlmCallback = char* (*)(const char* request);
using StoreOpCallback = char* (*)(const char* body);
using StoreDeclarationCallback = char* (*)();
using ReleaseAnswer = void (*)(char* answer);

// Runs the whole runtime on the calling thread. Answers the exit code (0 or
// more), or -1 (initialisation), -2 (environment set-up), -3 (the boot source
// threw), -4 (a second run in this process), with the failure text in `error`.
std::int32_t nodehost_run(const char* boot_source, const char* script_path, char* error, std::int32_t error_capacity,
                          ScrapeCallback scrape, ReleaseAnswer scrape_release, LlmCallback llm,
                          ReleaseAnswer llm_release, int state_enabled, StoreOpCallback store_op,
                          StoreDeclarationCallback store_declaration, ReleaseAnswer store_release);

// 1: handed to the subscriber; 0: held as the latest (or no text).
int nodehost_push_state(const char* state_json);

struct BootError {
  enum class Kind { unavailable, bad_argument, runtime };
  Kind kind;
  std::string message;
  std::string text() const { return message; }
};

// Sets the process-wide state-channel-open flag; answers whether it was set.
bool mark_state_channel_open();

// False when held, or when the text holds a NUL byte (then neither delivered nor held).
bool runtime_push_state(std::string_view state_json);

Result<std::int32_t, BootError> boot_runtime(std::string_view boot_source, std::string_view script_path,
                                             bool scrape_grant, bool llm_grant);
Result<std::int32_t, BootError> boot_bundle(const bundle_spec::LoadedBundle& bundle);

// Whether this host was built with the runtime library.
bool runtime_available();

}  // namespace quelvo::node_host
