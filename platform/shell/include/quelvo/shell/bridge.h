#pragma once
// What crosses the command bridge between the page and the native side: one
// call (a name and its payload) and exactly one answer to it.

#include <quelvo/base/json.h>
#include <quelvo/base/result.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quelvo::shell {

using Bytes = std::vector<std::uint8_t>;

// A large raw body kept in an unlinked file of its own rather than in
// memory: `size` bytes from offset 0 of `fd` (read it with pread).
struct SpooledBody {
  int fd = -1;
  std::uint64_t size = 0;
  SpooledBody(int file, std::uint64_t length) : fd(file), size(length) {}
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;
  ~SpooledBody();
};

// A call whose body is the raw bytes of a file, with request headers.
struct RawBody {
  Bytes bytes;  // the body, unless it is spooled
  std::vector<std::pair<std::string, std::string>> headers;
  // A large body of the raw channel, in place of `bytes`.
  std::shared_ptr<const SpooledBody> spooled = nullptr;

  std::uint64_t size() const { return spooled ? spooled->size : bytes.size(); }

  // The value of the first header named `name`, compared without ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// A JSON object of arguments, or a raw body.
using Payload = std::variant<json::Value, RawBody>;

// Raw bytes with answer headers: the raw channel hands both to the page, the
// message bridge only the bytes.
struct BytesWithHeaders {
  Bytes bytes;
  std::vector<std::pair<std::string, std::string>> headers;
  // A check the bytes must pass before the page may take them: the error
  // answer when they fail, none when they pass. The raw channel runs it while
  // the bytes are already on their way and ends the response with an error
  // on a failure; the message bridge runs it before it answers.
  std::function<std::optional<json::Value>(std::span<const std::uint8_t>)> check = nullptr;
};

// A success answer: JSON, or raw bytes for the page to receive as such.
using Body = std::variant<json::Value, Bytes, BytesWithHeaders>;

// Success is a Body; failure is a JSON value too (a text, or an error object).
using Answer = Result<Body, json::Value>;

inline Answer answer_null() { return Body{json::Value()}; }
inline Answer answer_json(json::Value v) { return Body{std::move(v)}; }
inline Answer answer_error_text(std::string text) { return fail(json::Value::from_string(std::move(text))); }

// Takes exactly one answer. Copies share the call; the first answer wins and
// later ones are dropped. If every copy goes without answering, the call is
// answered with an error so that the page's promise never hangs.
class Responder {
 public:
  explicit Responder(std::function<void(Answer)> deliver);
  Responder() = default;

  void answer(Answer answer) const;
  bool answered() const;

 private:
  struct State {
    std::function<void(Answer)> deliver;
    std::atomic<bool> done{false};
    ~State();
  };
  std::shared_ptr<State> state_;
};

// One call as the bridge received it.
struct Invocation {
  std::string name;
  Payload payload;
  std::string window;  // label of the calling window
  std::string origin;  // origin of the calling page, e.g. "quelvo-app://localhost"
  bool raw_channel = false;  // came by the raw channel rather than the message bridge
};

}  // namespace quelvo::shell
