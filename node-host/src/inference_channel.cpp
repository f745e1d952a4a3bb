/*
 * Carries inference requests from the runtime to a sidecar and turns the outcome into a JSON
 * answer. At start-up open_inference_channel builds a bridge from a pipe pair or an endpoint and
 * puts it in a process-wide slot that takes one bridge. Later llm_engine_call fetches that bridge,
 * and llm_answer parses the request, builds the operation, makes the call and formats the final
 * frame. Until the slot is filled, a well-formed request is answered with an error.
 */
#include "quelvo/node_host/inference_channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <variant>
#include <vector>

#include "quelvo/base/json.h"
#include "quelvo/base/utf8.h"
#include "quelvo/node_host/status.h"
#include "quelvo/node_host/store_channel.h"

namespace quelvo::node_host {

namespace lb = llm_bridge;

// ----------------------------------------------------------- the bridge

lb::LlmBridge llm_bridge_relayed(int read_fd, int write_fd, std::string token) {
  return lb::llm_bridge_from_channel(read_fd, write_fd, std::move(token));
}

Result<lb::LlmBridge, std::string> llm_relay_pipes(std::string_view value) {
  // The split is at the first comma, so "12,34,56" gives the read handle 12 and the write text
  // "34,56", which then fails as a number.
  const auto comma = value.find(',');
  if (comma == std::string_view::npos) return fail(std::string(value) + " is not <read>,<write>");
  auto read_fd = parse_pipe_handle("read", value.substr(0, comma));
  if (!read_fd) return fail(std::move(read_fd).error());
  auto write_fd = parse_pipe_handle("write", value.substr(comma + 1));
  if (!write_fd) return fail(std::move(write_fd).error());
  // Both values have parsed by now, so a bad pair changes no descriptor. A child that inherited a
  // copy would hold the pipe open after the host closes its own end.
  keep_from_children(*read_fd);
  keep_from_children(*write_fd);
  return llm_bridge_relayed(*read_fd, *write_fd, std::string(RELAYED_TOKEN_PLACEHOLDER));
}

Result<lb::LlmBridge, lb::LlmBridgeError> llm_endpoint_bridge(std::string_view endpoint, std::string token) {
  // A refused address returns before any bridge exists.
  auto address = lb::check_sidecar_addr(endpoint);
  if (!address) return fail(std::move(address).error());
  return lb::llm_bridge_new(*address, std::move(token));
}

namespace {
std::mutex g_install_mu;
// Written once before the runtime starts, then only read. The bridge is never
// freed: calls on other threads may still use it while the process ends.
std::atomic<const lb::LlmBridge*> g_bridge{nullptr};
}  // namespace

// The lock makes the test and the store one step, so of two racing callers one gets false and its
// bridge is dropped. The release store pairs with the acquire load in installed_llm_bridge: a
// thread that sees the pointer also sees the finished bridge.
bool install_llm_bridge(lb::LlmBridge bridge) {
  std::lock_guard lock(g_install_mu);
  if (g_bridge.load(std::memory_order_acquire) != nullptr) return false;
  g_bridge.store(new lb::LlmBridge(std::move(bridge)), std::memory_order_release);
  return true;
}

const lb::LlmBridge* installed_llm_bridge() { return g_bridge.load(std::memory_order_acquire); }

// Failures are reported as warnings and do not stop the host. With neither option given it returns
// silently, and the BUNDLE_HOST_LLM line is printed after a successful install, not before.
void open_inference_channel(const Args& args, const std::optional<std::string>& token) {
  // The relayed pair wins outright: a bad channel value does not fall back to
  // the endpoint, so a launcher's mistake shows instead of silently re-routing.
  if (auto value = args.value("--llm-channel")) {
    auto bridge = llm_relay_pipes(*value);
    if (!bridge) {
      status_err("BUNDLE_HOST_WARN inference channel not configured: " + bridge.error());
      return;
    }
    if (install_llm_bridge(std::move(*bridge))) status_out("BUNDLE_HOST_LLM channel=" + *value);
    return;
  }
  auto endpoint = args.value("--llm-endpoint");
  if (!endpoint) return;
  // The token is looked at on this route alone, so a missing one gives no warning when the pipe
  // pair is used or no endpoint is given.
  if (!token) {
    status_err("BUNDLE_HOST_WARN no inference token on the control pipe");
    return;
  }
  if (!lb::launch_token_well_formed(*token)) {
    status_err("BUNDLE_HOST_WARN inference token rejected: " + std::string(kLaunchTokenMalformed));
    return;
  }
  auto bridge = llm_endpoint_bridge(*endpoint, *token);
  if (!bridge) {
    status_err("BUNDLE_HOST_WARN inference sidecar not configured: " + bridge.error().text());
    return;
  }
  if (install_llm_bridge(std::move(*bridge))) status_out("BUNDLE_HOST_LLM endpoint=" + *endpoint);
}

// ---------------------------------------------------------- the requests

namespace {

constexpr std::string_view kNoSidecar =
    "no inference sidecar is configured for this host (the application starts one and passes its endpoint on "
    "launch)";
constexpr std::uint32_t kDefaultMaxTokens = 512;
constexpr std::uint32_t kMaxTokensCeiling = 4096;

std::atomic<std::uint64_t> g_request_counter{0};

// What the runtime sends; every key but `op` may be left out.
struct Request {
  std::string op;
  std::string model_id;
  std::string prompt;
  std::optional<json::Value> schema;
  std::optional<std::string> grammar;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> request_id;
  std::string text;
  std::string query;
  std::vector<std::string> documents;
  std::optional<std::uint32_t> top_n;
};

Result<Request, json::Error> read_request(const json::Value& v, const json::Context& cx) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a request object", cx));
  Request r;
  // A defaulted key that is left out leaves its member empty, but null is refused; an optional key
  // takes null as left out. So "maxTokens":null means the default, while "prompt":null is an
  // error.
  auto read = json::Record("Request", cx)
                  .required("op", r.op)
                  .defaulted("modelId", r.model_id)
                  .defaulted("prompt", r.prompt)
                  .optional("schema", r.schema)
                  .optional("grammar", r.grammar)
                  .optional("maxTokens", r.max_tokens)
                  .optional("requestId", r.request_id)
                  .defaulted("text", r.text)
                  .defaulted("query", r.query)
                  .defaulted("documents", r.documents)
                  .optional("topN", r.top_n)
                  .read(v);
  if (!read) return fail(std::move(read).error());
  return r;
}

// Odd counts are adjusted, not refused: left out gives 512, 0 gives 1 and 5000 gives 4096.
std::uint32_t clamp_tokens(std::optional<std::uint32_t> asked) {
  return std::clamp<std::uint32_t>(asked.value_or(kDefaultMaxTokens), 1, kMaxTokensCeiling);
}

// The id is drawn only here, after the op's checks, so a refused request
// consumes none.
std::string id_or_next(std::optional<std::string>& given) {
  // The test is whether an id was given, not whether it has text, so an empty id is kept.
  return given ? std::move(*given) : next_request_id();
}

// The operation for `r`, or the reason it is refused.
Result<lb::Op, std::string> build_op(Request& r) {
  // Both names build the same operation; a schema or grammar is passed on under either.
  if (r.op == "generate" || r.op == "generateStructured") {
    lb::GenerateRequest g;
    g.request_id = id_or_next(r.request_id);
    g.model_id = std::move(r.model_id);
    g.prompt = std::move(r.prompt);
    g.grammar = std::move(r.grammar);
    if (r.schema) g.schema = std::make_shared<const json::Value>(std::move(*r.schema));
    g.max_tokens = clamp_tokens(r.max_tokens);
    // Request has no member for streaming or temperature, so the runtime cannot change these two.
    g.stream = false;
    g.temperature = 0.0f;
    return lb::Op(std::move(g));
  }
  if (r.op == "embed") {
    if (r.text.empty()) return fail(std::string("embed: text must be a non-empty string"));
    lb::EmbedRequest e;
    e.request_id = id_or_next(r.request_id);
    // The model is fixed for embed and rerank; a modelId in the request is ignored.
    e.model_id = std::string(EMBEDDER_MODEL_ID);
    e.text = std::move(r.text);
    return lb::Op(std::move(e));
  }
  if (r.op == "rerank") {
    if (r.query.empty()) return fail(std::string("rerank: query must be a non-empty string"));
    if (r.documents.empty()) return fail(std::string("rerank: documents must be a non-empty array"));
    // Too long a list is refused whole, not cut, since the caller could not tell which documents
    // were left unranked.
    if (r.documents.size() > kRerankMaxDocuments) {
      return fail("rerank: " + std::to_string(r.documents.size()) + " documents exceeds the ceiling of " +
                  std::to_string(kRerankMaxDocuments));
    }
    lb::RerankRequest k;
    k.request_id = id_or_next(r.request_id);
    k.model_id = std::string(RERANKER_MODEL_ID);
    k.query = std::move(r.query);
    k.documents = std::move(r.documents);
    k.top_n = r.top_n;
    return lb::Op(std::move(k));
  }
  if (r.op == "load") return lb::Op(lb::op::Load{std::move(r.model_id)});
  if (r.op == "unload") {
    lb::op::Unload u;
    // An empty id leaves model_id unset, which is sent as null. Load differs: it passes even an
    // empty id on as text.
    if (!r.model_id.empty()) u.model_id = std::move(r.model_id);
    return lb::Op(std::move(u));
  }
  // No id is drawn for a missing one, because a fresh id could not name a request already under
  // way.
  if (r.op == "cancel") return lb::Op(lb::op::Cancel{r.request_id.value_or(std::string())});
  if (r.op == "status") return lb::Op(lb::op::Status{});
  return fail("unknown op " + r.op);
}

// Copies the value's `text` member to the top level and also passes the value on whole. A value
// that is not an object, or one like {"text":5}, gives an empty text, not an error.
std::string success_answer(const json::Value& value) {
  std::string text;
  if (value.is_object()) {
    const json::Value* t = value.find("text");
    if (t != nullptr && t->is_string()) text = t->as_string();
  }
  json::Value answer = json::Value::object()
                           .set("ok", json::Value::from_bool(true))
                           .set("text", json::Value::from_string(std::move(text)))
                           .set("value", value);
  // Sorted keys make the answer's text independent of the order the sidecar used.
  return json::write_sorted(answer);
}

}  // namespace

std::string next_request_id() {
  // Relaxed order is enough: fetch_add gives each caller a different number, and no other data
  // hangs on it. Process 4242 with the counter at 3 gives "4242-3", so two live hosts do not share
  // ids.
  const std::uint64_t n = g_request_counter.fetch_add(1, std::memory_order_relaxed);
  return std::to_string(::getpid()) + "-" + std::to_string(n);
}

std::string llm_error_answer(std::string_view reason) {
  json::Value answer = json::Value::object()
                           .set("error", json::Value::from_string("[__quelvo.llm] " + std::string(reason)))
                           .set("ok", json::Value::from_bool(false));
  return json::write_sorted(answer);
}

std::string llm_answer(std::string_view request, const lb::LlmBridge* bridge) {
  // Invalid UTF-8 is replaced before parsing, so one bad byte inside a string does not sink the
  // whole request.
  const std::string text = utf8::lossy(request);
  auto parsed = json::read_text(text, read_request);
  if (!parsed) return llm_error_answer("malformed request: " + parsed.error().text());
  // After parsing, so a malformed request says so even on a host without a bridge.
  if (bridge == nullptr) return llm_error_answer(kNoSidecar);
  auto op = build_op(*parsed);
  if (!op) return llm_error_answer(op.error());
  // Generations never stream, so deltas are not expected; any that come are passed over.
  auto frame = lb::llm_bridge_call(*bridge, *op, [](std::string_view) {});
  if (!frame) return llm_error_answer(frame.error().text());
  // A frame that arrives can still be the sidecar's own error; the check above covers calls that
  // got no usable frame. std::visit needs an answer for each frame type, hence the delta branch.
  return std::visit(
      [](const auto& f) -> std::string {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, lb::ResultFrame>) {
          return success_answer(f.value);
        } else if constexpr (std::is_same_v<F, lb::ErrorFrame>) {
          return llm_error_answer(f.error);
        } else {
          return llm_error_answer("inference sidecar protocol error: the call ended on a delta frame");
        }
      },
      *frame);
}

// The caller owns the returned text and releases it with std::free, which fits both the malloc and
// the strdup path. The result is null if even that allocation fails, and a null request is treated
// as empty text.
char* llm_engine_call(const char* request) noexcept {
  // Only running out of memory can throw here; the answer then is fixed text.
  try {
    const std::string answer =
        llm_answer(request == nullptr ? std::string_view() : std::string_view(request), installed_llm_bridge());
    auto* out = static_cast<char*>(std::malloc(answer.size() + 1));
    if (out != nullptr) std::memcpy(out, answer.c_str(), answer.size() + 1);
    return out;
  } catch (...) {
    return ::strdup(R"({"error":"[__quelvo.llm] out of memory","ok":false})");
  }
}

}  // namespace quelvo::node_host
