// The store channel's two halves, and the frames that cross them.
#include "quelvo/node_host/store_channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

#include "quelvo/base/fd_lines.h"
#include "quelvo/base/json.h"
#include "quelvo/base/utf8.h"

namespace quelvo::node_host {

namespace {

// Has the same shape as an answer from the launcher, so callers read one format. The body is
// itself JSON held in a string, hence the two rounds of quoting.
std::string error_frame(int status, std::string_view reason) {
  std::string body = "{\"error\":" + json::quote(reason) + ",\"ok\":false}";
  return "{\"status\":" + std::to_string(status) + ",\"body\":" + json::quote(body) + "}";
}

// One request and answer pipe pair. It owns both descriptors and closes them when destroyed.
struct StoreHalf {
  int read_fd;
  int write_fd;
  fdio::LineReader reader;
  // Held from the write until the answer is read: frames carry no id, so answers are matched to
  // requests by order alone.
  std::mutex mu;
  // Never cleared, because after a failed exchange a late answer could be taken for the next
  // request's.
  std::atomic<bool> broken{false};

  StoreHalf(int r, int w) : read_fd(r), write_fd(w), reader(r) {}
  ~StoreHalf() {
    ::close(read_fd);
    ::close(write_fd);
  }

  std::string exchange(const std::string& request) {
    if (broken.load()) return error_frame(502, "relay_unreachable");
    std::lock_guard lock(mu);
    if (!fdio::write_all(write_fd, request + "\n")) {
      broken = true;
      return error_frame(502, "relay_unreachable");
    }
    std::string line;
    if (reader.read_line(line) != fdio::ReadStatus::line || !utf8::is_valid(line)) {
      broken = true;
      return error_frame(502, "relay_unreachable");
    }
    auto frame = read_store_answer(line);
    if (!frame) {
      broken = true;
      return error_frame(502, "relay_malformed");
    }
    return *frame;
  }
};

// Each half has its own lock and broken flag, so a slow or failed op leaves declarations working.
struct StoreChannel {
  StoreHalf op;
  StoreHalf declaration;
  StoreChannel(int op_r, int op_w, int decl_r, int decl_w) : op(op_r, op_w), declaration(decl_r, decl_w) {}
};

// Makes the check for an earlier channel and the store of the new one a single step.
std::mutex g_install_mu;
std::atomic<StoreChannel*> g_channel{nullptr};  // set once, kept until the process exits

}  // namespace

std::optional<std::string> read_store_answer(std::string_view line) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  json::ReadOptions opts;
  // Keeps repeated keys visible, so the loop below can refuse a frame with two status or two body
  // members; other keys are skipped.
  opts.duplicates = json::Duplicates::keep_all;
  auto v = json::parse(line, opts);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* status = nullptr;
  const json::Value* body = nullptr;
  for (const auto& m : v->members()) {
    const json::Value** slot = m.key == "status" ? &status : m.key == "body" ? &body : nullptr;
    if (slot == nullptr) continue;
    if (*slot != nullptr) return std::nullopt;
    *slot = &m.value;
  }
  if (status == nullptr || body == nullptr || !body->is_string()) return std::nullopt;
  // The status must fit an unsigned 16-bit integer, so 65536 or a negative number refuses the
  // frame.
  auto code = json::read_integer<std::uint16_t>(*status, json::Context::value());
  if (!code) return std::nullopt;
  std::string out = "{\"status\":" + std::to_string(*code) + ",\"body\":" + json::quote(body->as_string()) + "}";
  if (out.find('\0') != std::string::npos) {
    return std::string(R"({"status":500,"body":"{\"ok\":false,\"error\":\"frame_had_a_nul\"}"})");
  }
  return out;
}

// Strips outer blanks and one leading plus sign, so " +7 " gives 7. Error texts quote the input as
// it came, blanks included.
Result<int, std::string> parse_pipe_handle(std::string_view name, std::string_view text) {
  std::string_view t = text;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  std::string head = std::string(name) + " handle ";
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) {
    return fail(head + std::string(text) + ": " +
                (text.find('+') == std::string_view::npos ? "cannot parse integer from empty string" : "invalid digit found in string"));
  }
  std::uint64_t v = 0;
  // With all digits checked first, a from_chars failure can only mean overflow, as with
  // 18446744073709551616, one past the 64-bit maximum.
  for (char c : t) {
    if (c < '0' || c > '9') return fail(head + std::string(text) + ": invalid digit found in string");
  }
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) {
    return fail(head + std::string(text) + ": number too large to fit in target type");
  }
  return pipe_handle_value(name, v);
}

// The range is checked before the cast: 4294967299 is 2^32 + 3 and would otherwise shrink to
// descriptor 3.
Result<int, std::string> pipe_handle_value(std::string_view name, std::uint64_t value) {
  // Descriptors on this system are small non-negative ints.
  if (value == 0 || value > static_cast<std::uint64_t>(INT_MAX))
    return fail(std::string(name) + " handle " + std::to_string(value) + " is not a real handle");
  return static_cast<int>(value);
}

void keep_from_children(int fd) {
  // On a number that is not open this does nothing; the first use reports it.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

Result<void, std::string> configure_store_channel(std::string_view option) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto comma = option.find(',', start);
    // Empty pieces are kept, so "3,,5,6" still counts as four and fails on the op write handle
    // instead.
    parts.push_back(option.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 4) {
    return fail(std::string(option) + " is not <opRead>,<opWrite>,<declRead>,<declWrite>");
  }
  const char* names[] = {"op read", "op write", "declaration read", "declaration write"};
  int fds[4];
  // All four are parsed before a descriptor is touched, so a bad option leaves the others open.
  for (int i = 0; i < 4; ++i) {
    auto fd = parse_pipe_handle(names[i], parts[static_cast<std::size_t>(i)]);
    if (!fd) return fail(fd.error());
    fds[i] = *fd;
  }
  for (int fd : fds) keep_from_children(fd);
  // From here the channel owns the descriptors; if one is already installed, the early return
  // destroys this one and closes all four.
  auto channel = std::make_unique<StoreChannel>(fds[0], fds[1], fds[2], fds[3]);
  std::lock_guard lock(g_install_mu);
  if (g_channel.load() != nullptr) return fail(std::string("a store channel was already configured"));
  g_channel = channel.release();
  return {};
}

bool store_channel_installed() { return g_channel.load() != nullptr; }

std::string store_request_line(const std::string* op_body) {
  if (op_body == nullptr) return R"({"t":"declaration"})";
  return "{\"t\":\"op\",\"v\":" + json::quote(*op_body) + "}";
}

std::string store_channel_op(std::string_view body) {
  // Counts the raw body before quoting, so the request line may be longer than the limit. Comes
  // before the channel check, so an oversized body gets 413 even without one.
  if (body.size() > kStoreOpMaxBytes) return error_frame(413, "body_too_large");
  StoreChannel* c = g_channel.load();
  if (c == nullptr) return error_frame(503, "no_store_channel");
  std::string b(body);
  return c->op.exchange(store_request_line(&b));
}

std::string store_channel_declaration() {
  StoreChannel* c = g_channel.load();
  if (c == nullptr) return error_frame(503, "no_store_channel");
  return c->declaration.exchange(store_request_line(nullptr));
}

}  // namespace quelvo::node_host
