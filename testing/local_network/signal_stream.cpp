// The API service's remote-signal stream: server-sent events over TLS on a
// name under the service domain. Each stream opens with the service's hello
// and then carries every event raised after it opened; a comment every 15
// seconds keeps it from falling silent.
#include <chrono>

#include "local_network.h"

namespace quelvo::testing::local_network {

void install_signal_stream(Network& net) {
  net.signal->set_handler([&net](const RecordedRequest& r) {
    if (r.method != "GET" || path_of(r.target) != "/signal/stream") return error_reply(404, "no such stream");
    net.records->add("signal-stream", json::Value::object().set("target", json::Value::from_string(r.target)));
    Reply stream;
    stream.headers.push_back({"Content-Type", "text/event-stream"});
    stream.headers.push_back({"Cache-Control", "no-store"});
    stream.chunked = true;
    stream.body = "event: hello\ndata: {}\n\n";
    auto reader = std::make_shared<std::size_t>(net.signal_position());
    stream.more = [&net, reader]() -> std::optional<std::string> {
      if (net.stopping()) return std::nullopt;
      if (auto event = net.next_signal(*reader, std::chrono::seconds(15))) return event;
      if (net.stopping()) return std::nullopt;
      return std::string(": keep-alive\n\n");
    };
    return stream;
  });
}

}  // namespace quelvo::testing::local_network
