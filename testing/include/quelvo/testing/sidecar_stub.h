#pragma once
// A stand-in for the inference sidecar on 127.0.0.1 for tests: it records
// every request line exactly as received and answers each with the lines a
// handler gives, or stays silent, or closes without a word.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/result.h"

namespace quelvo::testing {

struct SidecarReply {
  // Written in order, each followed by a line feed (put "\r" at a line's end
  // for CR LF). An empty list with `close` is a close without answering.
  std::vector<std::string> lines{};
  // The last line goes out without its line feed.
  bool unterminated_last = false;
  // After the lines: close the connection (as the sidecar does after a
  // terminal frame), or read the next request line on it.
  bool close = true;
  // Write nothing and hold the connection open until the stub stops.
  bool silent = false;
};

class SidecarStub {
 public:
  // Called with each request line, its line feed included.
  using Handler = std::function<SidecarReply(std::string_view request_line)>;

  // Listens on an ephemeral port of 127.0.0.1 and serves each connection on
  // its own thread; without a handler every request is answered by a close.
  static Result<std::unique_ptr<SidecarStub>, std::string> start(Handler handler = {});
  // Stops accepting, ends every connection (a silent one included) and joins its threads.
  ~SidecarStub();

  SidecarStub(const SidecarStub&) = delete;
  SidecarStub& operator=(const SidecarStub&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:<port>", the form the sidecar announces.
  std::string endpoint() const;

  void set_handler(Handler handler);

  // Every request line received so far, line feed included, in order of
  // arrival. A line is recorded before it is answered.
  std::vector<std::string> requests() const;
  std::size_t connections() const;

 private:
  struct State;
  explicit SidecarStub(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quelvo::testing
