// The runtime entry on libnode: one environment per process, the boot source
// as its main script, and the host's linked bindings.
#include <node.h>
#include <node_api.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "boot_script.h"
#include "embedded_text.h"
#include "nodehost_jail_fs.h"
#include "quelvo/base/threads.h"
#include "quelvo/node_host/runtime.h"
#include "quelvo/node_host/status.h"

namespace quelvo::node_host {

namespace {

// run_request hands one of these texts to the script when a slot returns null or throws, so
// onResult is still called with parseable JSON. The store texts carry their JSON body as a string
// inside a status envelope, which is why the inner quotes are escaped.
constexpr const char* kLlmFallback = R"({"ok":false,"error":"[__quelvo.llm] bridge returned nothing"})";
constexpr const char* kScrapeFallback = R"({"ok":false,"error":"[__quelvo.scrape] engine returned nothing"})";
constexpr const char* kStoreFallback = R"({"status":500,"body":"{\"ok\":false,\"error\":\"relay_returned_nothing\"}"})";
// Answer for an op body that is not a string. store_op passes it straight to onResult and never
// starts a thread for it.
constexpr const char* kStoreNotAString = R"({"status":400,"body":"{\"ok\":false,\"error\":\"body_not_a_string\"}"})";

// Filled once by nodehost_run before the runtime starts, then read by the worker threads without a
// lock, so it must not change while a bundle runs. store_release serves both store callbacks.
struct Slots {
  ScrapeCallback scrape = nullptr;
  ReleaseAnswer scrape_release = nullptr;
  LlmCallback llm = nullptr;
  ReleaseAnswer llm_release = nullptr;
  StoreOpCallback store_op = nullptr;
  StoreDeclarationCallback store_declaration = nullptr;
  ReleaseAnswer store_release = nullptr;
};

// Set by the first nodehost_run and never cleared, not even when that start fails, so a later call
// in the same process gets -4.
std::atomic<bool> g_ran{false};
Slots g_slots;
// Kept apart from the code because 0 is a valid exit code and could not also mean that no exit was
// asked for.
std::atomic<bool> g_exit_requested{false};
std::atomic<int> g_exit_code{0};

// Shared by the threads that push state and the JS thread that subscribes; mu guards every other
// field. The mutex is recursive, so code entered again on the thread that holds it does not
// deadlock.
struct StateRecord {
  std::recursive_mutex mu;
  bool enabled = false;
  napi_threadsafe_function subscriber = nullptr;
  bool ended = false;  // the environment is gone: pushes are dropped
  // Holds a single message: if "a" and then "b" are pushed before anyone subscribes, the
  // subscriber gets only "b". The held flag below tells a held empty string from nothing held.
  std::string held_text;
  bool held = false;
};

StateRecord& state() {
  static StateRecord s;
  return s;
}

// Cuts the text to fit and always ends it with a NUL: with capacity 8, a text of 10 bytes gives 7
// bytes and the terminator. A null buffer or a capacity of 0 or less is left untouched.
void copy_error(char* buf, std::int32_t capacity, const std::string& text) {
  if (buf == nullptr || capacity <= 0) return;
  std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(capacity - 1));
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

void throw_js(napi_env env, const char* text) { napi_throw_error(env, nullptr, text); }

bool is_type(napi_env env, napi_value v, napi_valuetype want) {
  napi_valuetype t;
  return napi_typeof(env, v, &t) == napi_ok && t == want;
}

// The first call asks only for the byte length, without the terminator. The second is given len +
// 1 because Node-API also writes a NUL, which lands on the string's own terminator. A value that
// is not a string yields an empty text.
std::string utf8(napi_env env, napi_value v) {
  std::size_t len = 0;
  napi_get_value_string_utf8(env, v, nullptr, 0, &len);
  std::string out(len, '\0');
  napi_get_value_string_utf8(env, v, out.data(), len + 1, &len);
  out.resize(len);
  return out;
}

napi_value undefined(napi_env env) {
  napi_value u;
  napi_get_undefined(env, &u);
  return u;
}

// Must run on the JS thread. An exception thrown by the callback is cleared here, so it does not
// reach the script code that made the native call or stay pending in the environment.
void call_with_text(napi_env env, napi_value fn, const std::string& text) {
  napi_value arg;
  if (napi_create_string_utf8(env, text.data(), text.size(), &arg) != napi_ok) return;
  napi_value result;
  if (napi_call_function(env, undefined(env), fn, 1, &arg, &result) == napi_pending_exception) {
    napi_value dropped;
    napi_get_and_clear_last_exception(env, &dropped);
  }
}

// ------------------------------------------------------------ request calls

enum class CallKind { scrape, llm, store_op, store_declaration };

// One binding call on its way through the threads: the binding function fills the inputs,
// run_request writes the answer on its own thread, and deliver_answer reads it back on the JS
// thread. The answer is complete before the queue call is made, so it needs no lock of its own.
struct Request {
  CallKind kind;
  std::string a;  // url, request or body
  std::string b;  // script
  std::int64_t timeout_ms = 0;
  std::int64_t warmup_ms = 0;
  bool block_resources = true;
  std::string answer;
  // Set by start_request before the worker thread starts. Once finalized is true the handle is
  // dead and must not be used.
  napi_threadsafe_function tsfn = nullptr;
  // The worker and the function's finaliser each hold the record; the
  // finaliser also runs when the environment ends with the call in flight,
  // and the function is gone after it.
  std::atomic<int> holders{2};
  bool finalized = false;  // guarded by g_calls
};

// Held by the worker from its check of finalized to its last use of the function, and by the
// finaliser while it sets the flag, so the function cannot vanish between the two. It is shared by
// all requests and lives outside the record, so it outlasts any of them.
std::mutex g_calls;

// fetch_sub returns the count before the subtraction: the first holder to leave sees 2 and keeps
// the record, the second sees 1 and deletes it. Either thread may be the last, so neither may
// touch the record after this call.
void drop(Request* r) {
  if (r->holders.fetch_sub(1) == 1) delete r;
}

// Node-API passes a null env when the queue is drained during teardown. Nothing is freed in that
// case, since the request belongs to its holders and not to the queue entry.
void deliver_answer(napi_env env, napi_value js_cb, void* context, void*) {
  if (env == nullptr || js_cb == nullptr) return;
  call_with_text(env, js_cb, static_cast<Request*>(context)->answer);
}

// Runs on the JS thread when the function is finalised, after delivery or at environment end. The
// flag has to be set before this holder is dropped, or a worker still busy in its slot would later
// call a dead function.
void free_request(napi_env, void* data, void*) {
  auto* r = static_cast<Request*>(data);
  {
    std::lock_guard lock(g_calls);
    r->finalized = true;
  }
  drop(r);
}

void run_request(Request* r) {
  char* answer = nullptr;
  ReleaseAnswer release = nullptr;
  const char* fallback = nullptr;
  switch (r->kind) {
    case CallKind::scrape: fallback = kScrapeFallback; break;
    case CallKind::llm: fallback = kLlmFallback; break;
    case CallKind::store_op:
    case CallKind::store_declaration: fallback = kStoreFallback; break;
  }
  // A slot that throws is answered as one that gave nothing: the script's
  // promise still settles.
  try {
    switch (r->kind) {
      case CallKind::scrape:
        answer = g_slots.scrape(r->a.c_str(), r->b.c_str(), r->timeout_ms, r->warmup_ms, r->block_resources);
        release = g_slots.scrape_release;
        break;
      case CallKind::llm:
        answer = g_slots.llm(r->a.c_str());
        release = g_slots.llm_release;
        break;
      case CallKind::store_op:
        answer = g_slots.store_op(r->a.c_str());
        release = g_slots.store_release;
        break;
      case CallKind::store_declaration:
        answer = g_slots.store_declaration();
        release = g_slots.store_release;
        break;
    }
  } catch (const std::exception& e) {
    status_err(std::string("BUNDLE_HOST_WARN a binding call failed: ") + e.what());
    answer = nullptr;
  } catch (...) {
    status_err("BUNDLE_HOST_WARN a binding call failed");
    answer = nullptr;
  }
  r->answer = answer != nullptr ? answer : fallback;
  if (answer != nullptr && release != nullptr) release(answer);
  {
    // The queue holds one entry and this is the only call, so the blocking
    // call never waits while the lock is held.
    std::lock_guard lock(g_calls);
    if (!r->finalized) {
      napi_call_threadsafe_function(r->tsfn, nullptr, napi_tsfn_blocking);
      napi_release_threadsafe_function(r->tsfn, napi_tsfn_release);
    }
  }
  drop(r);
}

// Hands the request to a thread of its own; throws `unreachable` when the
// answer could not be routed back.
void start_request(napi_env env, napi_value on_result, Request* r, const char* name, const char* unreachable) {
  napi_value resource_name;
  napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &resource_name);
  // The queue size and the initial thread count are both 1, for the one worker and its one answer.
  // The request is passed twice, as finaliser data for free_request and as context for
  // deliver_answer. The function stays referenced, so the event loop keeps running until the
  // answer has arrived.
  if (napi_create_threadsafe_function(env, on_result, nullptr, resource_name, 1, 1, r, free_request, r, deliver_answer,
                                      &r->tsfn) != napi_ok) {
    delete r;  // no finaliser was registered
    throw_js(env, unreachable);
    return;
  }
  // No thread for a binding call: the host cannot keep its promise to answer.
  if (!threads::start_detached("binding-call", [r] { run_request(r); })) std::abort();
}

// Anything but a number counts as 0, including undefined and numeric strings such as "1500". A
// fraction is truncated, so 1500.9 gives 1500.
std::int64_t int_or_zero(napi_env env, napi_value v) {
  std::int64_t out = 0;
  if (is_type(env, v, napi_number)) napi_get_value_int64(env, v, &out);
  return out;
}

// Only an explicit false turns the option off; undefined, null and 0 all read as true.
bool bool_or_true(napi_env env, napi_value v) {
  bool out = true;
  if (is_type(env, v, napi_boolean)) napi_get_value_bool(env, v, &out);
  return out;
}

// N comes from the caller's array. Node-API reports how many arguments the script really passed,
// which can exceed N, so the count is capped: 8 arguments to a function that reads 6 give 6. Slots
// the script left out hold undefined.
template <std::size_t N>
std::size_t read_args(napi_env env, napi_callback_info info, napi_value (&argv)[N]) {
  std::size_t argc = N;
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  return std::min(argc, N);
}

// Bad arguments throw into the script at once; after that the outcome arrives only through
// onResult, on a later turn of the event loop.
napi_value llm_call(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  std::size_t argc = read_args(env, info, argv);
  // The comma expression raises the JS exception and returns nullptr in one statement. The
  // exception stays pending and surfaces in the script when the native function returns.
  if (argc < 2) return throw_js(env, "quelvo_native_llm_engine.call: expects 2 arguments"), nullptr;
  if (!is_type(env, argv[1], napi_function)) {
    return throw_js(env, "quelvo_native_llm_engine.call: onResult must be a function"), nullptr;
  }
  if (!is_type(env, argv[0], napi_string)) {
    return throw_js(env, "quelvo_native_llm_engine.call: request must be a string"), nullptr;
  }
  // The initialiser is positional, in the field order of Request, with holders and finalized left
  // at their defaults. A field added before them in the struct shifts the values here and in the
  // other binding functions.
  auto* r = new Request{CallKind::llm, utf8(env, argv[0]), {}, 0, 0, true, {}, nullptr};
  start_request(env, argv[1], r, "quelvo_native_llm_engine.call", "quelvo_native_llm_engine.call: could not reach the JS thread");
  return nullptr;
}

// Arguments in order: url, script, timeout, warm-up, block-resources flag, onResult. All six must
// be passed, but the middle three fall back to 0, 0 and true when their type is wrong.
napi_value webview_scrape(napi_env env, napi_callback_info info) {
  napi_value argv[6];
  std::size_t argc = read_args(env, info, argv);
  if (argc < 6) return throw_js(env, "quelvo_native_webview.scrape: expects 6 arguments"), nullptr;
  if (!is_type(env, argv[5], napi_function)) {
    return throw_js(env, "quelvo_native_webview.scrape: onResult must be a function"), nullptr;
  }
  if (!is_type(env, argv[0], napi_string) || !is_type(env, argv[1], napi_string)) {
    return throw_js(env, "quelvo_native_webview.scrape: url and script must be strings"), nullptr;
  }
  auto* r = new Request{CallKind::scrape, utf8(env, argv[0]), utf8(env, argv[1]), int_or_zero(env, argv[2]),
                        int_or_zero(env, argv[3]), bool_or_true(env, argv[4]), {}, nullptr};
  start_request(env, argv[5], r, "quelvo_native_webview.scrape", "quelvo_native_webview.scrape: could not reach the JS thread");
  return nullptr;
}

napi_value store_op(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  std::size_t argc = read_args(env, info, argv);
  if (argc < 2) return throw_js(env, "quelvo_native_store_channel.op: expects 2 arguments"), nullptr;
  if (!is_type(env, argv[1], napi_function)) {
    return throw_js(env, "quelvo_native_store_channel.op: onResult must be a function"), nullptr;
  }
  if (!is_type(env, argv[0], napi_string)) {
    // Here onResult runs before op itself returns, unlike the answers that come back from a worker
    // thread.
    call_with_text(env, argv[1], kStoreNotAString);
    return nullptr;
  }
  auto* r = new Request{CallKind::store_op, utf8(env, argv[0]), {}, 0, 0, true, {}, nullptr};
  start_request(env, argv[1], r, "quelvo_native_store_channel", "quelvo_native_store_channel: could not reach the JS thread");
  return nullptr;
}

napi_value store_declaration(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  std::size_t argc = read_args(env, info, argv);
  if (argc < 1) return throw_js(env, "quelvo_native_store_channel.declaration: expects 1 argument"), nullptr;
  if (!is_type(env, argv[0], napi_function)) {
    return throw_js(env, "quelvo_native_store_channel.declaration: onResult must be a function"), nullptr;
  }
  auto* r = new Request{CallKind::store_declaration, {}, {}, 0, 0, true, {}, nullptr};
  start_request(env, argv[0], r, "quelvo_native_store_channel", "quelvo_native_store_channel: could not reach the JS thread");
  return nullptr;
}

// ------------------------------------------------------------ state channel

void deliver_state(napi_env env, napi_value js_cb, void*, void* data) {
  auto* text = static_cast<std::string*>(data);
  if (env != nullptr && js_cb != nullptr) call_with_text(env, js_cb, *text);
  delete text;
}

// Not in the contract's list, but without it a push after the environment
// ended would reach a freed function.
void subscriber_gone(napi_env, void*, void*) {
  // ended is never reset, so from here on nodehost_push_state drops its text instead of holding it
  // for a subscriber.
  StateRecord& s = state();
  std::lock_guard lock(s.mu);
  s.subscriber = nullptr;
  s.ended = true;
}

napi_value state_subscribe(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  std::size_t argc = read_args(env, info, argv);
  if (argc < 1) return throw_js(env, "quelvo_native_state.subscribe: expects 1 argument"), nullptr;
  if (!is_type(env, argv[0], napi_function)) {
    return throw_js(env, "quelvo_native_state.subscribe: onMessage must be a function"), nullptr;
  }
  StateRecord& s = state();
  // Held from the check to the hand-over of the held text. A push from another thread therefore
  // either lands in held_text first and is forwarded below, or waits and is queued behind it, so
  // the order is kept.
  std::lock_guard lock(s.mu);
  if (s.subscriber != nullptr) return throw_js(env, "quelvo_native_state.subscribe: already subscribed"), nullptr;
  napi_value name;
  napi_create_string_utf8(env, "quelvo_native_state.subscribe", NAPI_AUTO_LENGTH, &name);
  napi_threadsafe_function tsfn = nullptr;
  // A queue size of 0 means no limit, so the non-blocking calls are not turned away for a full
  // queue. The one thread count stands for the pushing side and is not released here, which keeps
  // the function alive until the environment ends.
  if (napi_create_threadsafe_function(env, argv[0], nullptr, name, 0, 1, nullptr, subscriber_gone, nullptr, deliver_state,
                                      &tsfn) != napi_ok) {
    s.subscriber = nullptr;
    return throw_js(env, "quelvo_native_state.subscribe: could not reach the JS thread"), nullptr;
  }
  napi_unref_threadsafe_function(env, tsfn);  // a subscription alone never keeps the loop alive
  s.subscriber = tsfn;
  if (s.held) {
    auto* text = new std::string(std::move(s.held_text));
    // On napi_ok the queue owns the string and deliver_state frees it; on any other status it
    // still belongs to this function.
    if (napi_call_threadsafe_function(tsfn, text, napi_tsfn_nonblocking) != napi_ok) delete text;
    s.held_text.clear();
    s.held = false;
  }
  return nullptr;
}

// ------------------------------------------------------------ registration

napi_value define(napi_env env, napi_value exports, std::initializer_list<std::pair<const char*, napi_callback>> fns) {
  for (const auto& [name, fn] : fns) {
    napi_value f;
    napi_create_function(env, name, NAPI_AUTO_LENGTH, fn, nullptr, &f);
    napi_set_named_property(env, exports, name, f);
  }
  return exports;
}

// The isolate of the bundle's own environment. A worker thread's environment
// inherits the linked bindings but not the surface that claims and withdraws
// them there, so the raw bindings answer only on the main isolate.
std::atomic<v8::Isolate*> g_main_isolate{nullptr};

// Tests the isolate of the calling thread, so nodehost_run must store g_main_isolate before any
// script can load a binding. On false an exception is already pending and the caller should just
// return.
bool on_main_isolate(napi_env env, const char* name) {
  if (v8::Isolate::GetCurrent() == g_main_isolate.load()) return true;
  throw_js(env, (std::string("No such module was linked: ") + name).c_str());
  return false;
}

napi_value init_webview(napi_env env, napi_value exports) {
  if (!on_main_isolate(env, "quelvo_native_webview")) return nullptr;
  return define(env, exports, {{"scrape", webview_scrape}});
}
napi_value init_llm(napi_env env, napi_value exports) {
  if (!on_main_isolate(env, "quelvo_native_llm_engine")) return nullptr;
  return define(env, exports, {{"call", llm_call}});
}
napi_value init_state(napi_env env, napi_value exports) {
  if (!on_main_isolate(env, "quelvo_native_state")) return nullptr;
  return define(env, exports, {{"subscribe", state_subscribe}});
}

// ------------------------------------------------------------ dynamic import gate

// The bootstrap's gate for import(): every dynamic import in the bundle's
// isolate, whatever compiled the calling code, goes through it once set.
// Kept for the life of the process.
v8::Global<v8::Function>* g_import_gate = nullptr;

// V8 calls this for an import() expression. The gate receives the specifier and the name of the
// importing script, or undefined if there is none, and its promise becomes the result of the
// import. An empty return with an exception pending makes the import reject.
v8::MaybeLocal<v8::Promise> gated_import(v8::Local<v8::Context> context, v8::Local<v8::Data>,
                                         v8::Local<v8::Value> resource_name, v8::Local<v8::String> specifier,
                                         v8::Local<v8::FixedArray>) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Function> gate = g_import_gate->Get(isolate);
  v8::Local<v8::Value> argv[] = {specifier,
                                 resource_name.IsEmpty() ? v8::Undefined(isolate).As<v8::Value>() : resource_name};
  v8::Local<v8::Value> result;
  if (!gate->Call(context, v8::Undefined(isolate), 2, argv).ToLocal(&result)) return {};  // rejects with the exception
  // V8 needs a promise here, so any other value from the gate, even a finished module object,
  // becomes a TypeError.
  if (!result->IsPromise()) {
    isolate->ThrowException(v8::Exception::TypeError(
        v8::String::NewFromUtf8Literal(isolate, "quelvo_native_module_gate: the gate did not answer a promise")));
    return {};
  }
  // The handle scope closes on return; without Escape the promise handle would die with it.
  return scope.Escape(result.As<v8::Promise>());
}

// gateDynamicImport(fn): once per process; Node's own import() is gone after it.
void gate_dynamic_import(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  auto fail = [&](const char* text) {
    isolate->ThrowException(v8::Exception::Error(v8::String::NewFromUtf8(isolate, text).ToLocalChecked()));
  };
  if (info.Length() < 1 || !info[0]->IsFunction()) return fail("quelvo_native_module_gate.gateDynamicImport: expects a function");
  if (g_import_gate != nullptr) return fail("quelvo_native_module_gate.gateDynamicImport: already gated");
  // Stored before the hook is installed, because gated_import reads it without a null check.
  g_import_gate = new v8::Global<v8::Function>(isolate, info[0].As<v8::Function>());
  isolate->SetHostImportModuleDynamicallyCallback(gated_import);
}

// Written against the V8 API and not Node-API, since the import hook is set on the isolate. It
// therefore does its own isolate check and throws directly.
void init_module_gate(v8::Local<v8::Object> exports, v8::Local<v8::Value>, v8::Local<v8::Context> context, void*) {
  v8::Isolate* isolate = context->GetIsolate();
  if (isolate != g_main_isolate.load()) {
    isolate->ThrowException(v8::Exception::Error(
        v8::String::NewFromUtf8Literal(isolate, "No such module was linked: quelvo_native_module_gate")));
    return;
  }
  v8::Local<v8::Function> fn;
  if (!v8::Function::New(context, gate_dynamic_import).ToLocal(&fn)) return;
  // A failed Set leaves its exception pending for the caller.
  if (exports->Set(context, v8::String::NewFromUtf8Literal(isolate, "gateDynamicImport"), fn).IsNothing()) return;
}

napi_value init_store(napi_env env, napi_value exports) {
  return define(env, exports, {{"op", store_op}, {"declaration", store_declaration}});
}

// Appends each error after a colon: "X failed" with the errors "a" and "b" gives "X failed: a: b".
// An empty list leaves the head as it is.
std::string joined_errors(std::string head, const std::vector<std::string>& errors) {
  for (const std::string& e : errors) head += ": " + e;
  return head;
}

}  // namespace

bool runtime_available() { return true; }

// May be called from a thread other than the JS thread. It returns 0 for null, after the
// environment has ended, or when the text is only held for a later subscriber, and 1 once a
// subscriber exists.
int nodehost_push_state(const char* state_json) {
  if (state_json == nullptr) return 0;
  StateRecord& s = state();
  std::lock_guard lock(s.mu);
  if (s.ended) return 0;
  if (s.subscriber == nullptr) {
    s.held_text = state_json;
    s.held = true;
    return 0;
  }
  auto* text = new std::string(state_json);
  if (napi_call_threadsafe_function(s.subscriber, text, napi_tsfn_nonblocking) != napi_ok) delete text;
  return 1;
}

// Blocks until the bundle's event loop ends. Returns -4 if a run was already claimed, -1 or -2 if
// Node or its environment could not be set up, and -3 if the boot source threw; otherwise the exit
// code of the bundle. The negative results also put a text into error.
std::int32_t nodehost_run(const char* boot_source, const char* script_path, char* error, std::int32_t capacity,
                          ScrapeCallback scrape, ReleaseAnswer scrape_release, LlmCallback llm,
                          ReleaseAnswer llm_release, int state_enabled, StoreOpCallback store_op_cb,
                          StoreDeclarationCallback store_declaration_cb, ReleaseAnswer store_release) {
  // Empties the buffer first, so the caller does not read stale text after a run without an error.
  copy_error(error, capacity, "");
  // The exchange tests and claims in one step, so of two threads calling at once only one gets
  // past it.
  if (g_ran.exchange(true)) {
    copy_error(error, capacity,
               "a bundle has already run in this process; the desktop host runs one bundle per confined process by design");
    return -4;
  }
  g_slots = {scrape, scrape_release, llm, llm_release, store_op_cb, store_declaration_cb, store_release};
  {
    std::lock_guard lock(state().mu);
    state().enabled = state_enabled != 0;
  }

  std::vector<std::string> args{"quelvo-bundle-host", "--preserve-symlinks"};
  // The flags stop Node from creating V8 and its platform itself, because both are set up by hand
  // just below.
  std::shared_ptr<node::InitializationResult> init = node::InitializeOncePerProcess(
      args, {node::ProcessInitializationFlags::kNoInitializeV8,
             node::ProcessInitializationFlags::kNoInitializeNodeV8Platform});
  if (!init || init->early_return()) {
    copy_error(error, capacity, joined_errors("InitializeOncePerProcess failed", init ? init->errors() : std::vector<std::string>{}));
    return -1;
  }
  std::unique_ptr<node::MultiIsolatePlatform> platform = node::MultiIsolatePlatform::Create(4);
  // V8 must be given its platform before it is initialised, and the platform object has to outlive
  // the environment built on it.
  v8::V8::InitializePlatform(platform.get());
  v8::V8::Initialize();

  std::int32_t result = 0;
  {
    std::vector<std::string> errors;
    // The two arguments become the start of process.argv, so the script finds its own path at
    // index 1.
    std::unique_ptr<node::CommonEnvironmentSetup> setup = node::CommonEnvironmentSetup::Create(
        platform.get(), &errors, std::vector<std::string>{"node", script_path}, std::vector<std::string>{},
        static_cast<node::EnvironmentFlags::Flags>(node::EnvironmentFlags::kNoCreateInspector));
    if (!setup || !errors.empty()) {
      copy_error(error, capacity, joined_errors("CommonEnvironmentSetup failed", errors));
      // The set-up still uses the platform, so it must go first; the explicit resets keep that
      // order on this early return.
      setup.reset();
      platform.reset();
      return -2;
    }
    v8::Isolate* isolate = setup->isolate();
    // Must be set before the boot source runs, since the binding initialisers compare against it.
    g_main_isolate = isolate;
    node::Environment* env = setup->env();
    g_exit_requested = false;
    g_exit_code = 0;
    // Replaces the default handling of process.exit(), which would end the whole process. The code
    // is stored before the flag, then the environment is stopped so that control comes back to
    // this function. The lambda captures nothing, hence the globals.
    node::SetProcessExitHandler(env, [](node::Environment* e, int code) {
      g_exit_code = code;
      g_exit_requested = true;
      node::Stop(e);
    });
    node::AddLinkedBinding(env, "quelvo_native_module_gate", init_module_gate, nullptr);
    add_fs_jail_binding(env, isolate);
    // A binding is registered only when its slot is given. Loading it otherwise fails in the
    // script, which is why run_request calls the slots without a null check.
    if (scrape != nullptr) node::AddLinkedBinding(env, "quelvo_native_webview", init_webview, 8);
    if (llm != nullptr) node::AddLinkedBinding(env, "quelvo_native_llm_engine", init_llm, 8);
    bool with_state;
    {
      std::lock_guard lock(state().mu);
      with_state = state().enabled;
    }
    if (with_state) node::AddLinkedBinding(env, "quelvo_native_state", init_state, 8);
    // Both callbacks are required, as the one binding exposes them together.
    if (store_op_cb != nullptr && store_declaration_cb != nullptr) {
      node::AddLinkedBinding(env, "quelvo_native_store_channel", init_store, 8);
    }
    {
      // These scopes are entered from the outside in and end with this block, before the set-up
      // that owns the isolate and the context is destroyed.
      v8::Locker locker(isolate);
      v8::Isolate::Scope isolate_scope(isolate);
      v8::HandleScope handle_scope(isolate);
      v8::Context::Scope context_scope(setup->context());
      v8::TryCatch try_catch(isolate);
      // The boot source runs as the main script would run it, its fixed
      // scripts compiled from the cache built with the program.
      const std::vector<BootPiece> pieces =
          split_boot_source(boot_source, embedded::capability_surface_js(), embedded::capability_surface_cache(),
                            embedded::bootstrap_js(), embedded::bootstrap_cache());
      // The callback runs within this call, so capturing pieces by reference is enough.
      v8::MaybeLocal<v8::Value> loaded = node::LoadEnvironment(
          env, [&pieces](const node::StartExecutionCallbackInfo& info) { return run_boot_pieces(info, pieces); });
      // An empty result has two causes: the script asked to exit while booting, which stops
      // execution and is a normal end with its code, or it threw, which is reported as -3.
      if (!loaded.IsEmpty()) {
        // The loop gives no value when it was stopped early; 1 then stands in until the exit check
        // further down.
        result = node::SpinEventLoop(env).FromMaybe(1);
      } else if (g_exit_requested) {
        result = g_exit_code;
      } else {
        std::string text = "LoadEnvironment(bootstrap) threw";
        // A stopped script can leave a null exception, and converting an exception to text can
        // itself fail; in both cases the plain message is kept.
        if (try_catch.HasCaught() && !try_catch.Exception()->IsNullOrUndefined()) {
          v8::String::Utf8Value what(isolate, try_catch.Exception());
          if (*what != nullptr) text += std::string(": ") + *what;
        }
        copy_error(error, capacity, text);
        result = -3;
      }
    }
    // The code the script asked for wins over the loop's result: process.exit(3) during the loop
    // may leave 1 here, which becomes 3. A -3 from a failed boot is kept.
    if (result >= 0 && g_exit_requested) result = g_exit_code;
  }  // the environment set-up goes before the platform
  platform.reset();
  return result;
}

}  // namespace quelvo::node_host
