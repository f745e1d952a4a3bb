// The glue around the runtime entry: grants, callbacks and the result.
#include "quelvo/node_host/runtime.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "embedded_text.h"
#include "quelvo/base/utf8.h"
#include "quelvo/bundle_spec/boot_source.h"
#include "quelvo/node_host/inference_channel.h"
#include "quelvo/node_host/render_wire.h"
#include "quelvo/node_host/store_channel.h"

namespace quelvo::node_host {

namespace {
// Set before the boot and read once in boot_runtime. It is atomic, so it can be set and read from
// different threads.
std::atomic<bool> g_state_channel_open{false};

// Grants only on a real boolean true. A missing block, a missing "enabled" or a value such as the
// string "true" counts as not granted.
bool granted(const json::Value& caps, std::string_view block) {
  const json::Value* b = caps.find(block);
  if (b == nullptr) return false;
  const json::Value* enabled = b->find("enabled");
  return enabled != nullptr && enabled->is_bool() && enabled->as_bool();
}

// Every answer handed to the runtime is malloc'd, the inference channel's too.
void release_answer(char* answer) { std::free(answer); }

// Copies the text with its ending NUL into malloc'd memory, to match the free() in release_answer.
// The result is null if the allocation fails.
char* copy_answer(const std::string& text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Runs the whole scrape before it returns, including the wait for the render host. Null pointers
// become empty strings, so the wire code does not have to deal with them.
char* scrape_call(const char* url, const char* script, std::int64_t timeout_ms, std::int64_t warmup_ms,
                  bool block_resources) {
  return copy_answer(render_wire_scrape(url == nullptr ? std::string() : utf8::lossy(url),
                                        script == nullptr ? std::string() : utf8::lossy(script), timeout_ms,
                                        warmup_ms, block_resources));
}

char* store_op_call(const char* body) {
  return copy_answer(store_channel_op(body == nullptr ? std::string() : utf8::lossy(body)));
}
char* store_declaration_call() { return copy_answer(store_channel_declaration()); }
}  // namespace

// Returns the earlier value, so true means the channel was already marked open.
bool mark_state_channel_open() { return g_state_channel_open.exchange(true); }

bool runtime_push_state(std::string_view state_json) {
  // The runtime takes a C string and would see only the part before a NUL, so such text is refused
  // whole.
  if (state_json.find('\0') != std::string_view::npos) return false;
  // A string_view need not end in a NUL, hence the copy.
  std::string text(state_json);
  return nodehost_push_state(text.c_str()) == 1;
}

Result<std::int32_t, BootError> boot_runtime(std::string_view boot_source, std::string_view script_path,
                                             bool scrape_grant, bool llm_grant) {
  if (!runtime_available()) {
    return fail(BootError{BootError::Kind::unavailable,
                          "node runtime unavailable: this host was built without libnode (set QUELVO_NODE_PREFIX and "
                          "rebuild)"});
  }
  if (boot_source.find('\0') != std::string_view::npos) {
    return fail(BootError{BootError::Kind::bad_argument, "boot source contains a NUL byte"});
  }
  if (script_path.find('\0') != std::string_view::npos) {
    return fail(BootError{BootError::Kind::bad_argument, "script path contains a NUL byte"});
  }
  std::string source(boot_source);
  std::string script(script_path);
  // Without a render host the binding stays, so that a scrape hears why it cannot run.
  const bool scrape = scrape_grant && (render_wire_attached() || render_refusal());
  const bool store = store_channel_installed();
  std::vector<char> error(512, '\0');
  std::int32_t r = nodehost_run(source.c_str(), script.c_str(), error.data(), static_cast<std::int32_t>(error.size()),
                                scrape ? scrape_call : nullptr, scrape ? release_answer : nullptr, llm_grant ? llm_engine_call : nullptr,
                                llm_grant ? release_answer : nullptr, g_state_channel_open.load() ? 1 : 0,
                                store ? store_op_call : nullptr, store ? store_declaration_call : nullptr,
                                store ? release_answer : nullptr);
  if (r >= 0) return r;
  std::string text = utf8::lossy(error.data());
  if (text.empty()) text = "failed with code " + std::to_string(r);
  return fail(BootError{BootError::Kind::runtime, "libnode: " + text});
}

// Session, machine state and tuning reach the script inside the generated boot source. The scrape
// and llm grants are read from the capabilities again here, because they also decide which native
// callbacks exist.
Result<std::int32_t, BootError> boot_bundle(const bundle_spec::LoadedBundle& bundle) {
  bundle_spec::BootData data{bundle.script_id, bundle.caps, bundle.session, bundle.machine, bundle.tuning};
  std::string source = bundle_spec::build_boot_source(
      data, {embedded::capability_surface_js(), embedded::bootstrap_js()});
  return boot_runtime(source, bundle.entry.string(), granted(bundle.caps, "scrape"), granted(bundle.caps, "llm"));
}

}  // namespace quelvo::node_host
