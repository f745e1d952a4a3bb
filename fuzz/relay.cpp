// The store relay's request handling: bytes arrive on a real loopback
// connection to the listening relay (over an endpoint that answers every op
// at once) and the relay answers with one HTTP response or closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "quelvo/store_holder/relay.h"
#include "support.h"

using namespace quelvo;
using namespace quelvo::store_holder;

namespace {
constexpr const char* kToken = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa7";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<LoopbackRelay> relay = [] {
    auto endpoint = std::make_shared<HolderEndpoint>(
        [](std::string_view body) { return std::string(R"({"ok":true,"op_id":"x","n":)") + std::to_string(body.size()) + "}"; },
        [] { return std::string(R"({"ok":true})"); }, [] {});
    LoopbackLimits limits;
    limits.read_timeout = std::chrono::milliseconds(2000);
    limits.request_deadline = std::chrono::milliseconds(2000);
    auto r = store_loopback_listen(std::make_shared<StoreRelayTarget>(endpoint), kToken, limits);
    if (!r) std::abort();
    return std::move(*r);
  }();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(relay->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  // Many short connections a second can run out of local ports for a moment.
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    int err = errno;
    ::close(fd);
    fd = -1;
    if (attempt == 200) {
      std::fprintf(stderr, "relay unreachable: %s\n", std::strerror(err));
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::size_t at = 0;
  while (at < size) {
    ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) break;  // the relay answered early and closed
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (!answer.empty()) QUELVO_FUZZ_CHECK(answer.starts_with("HTTP/1.1 "));
  return 0;
}
