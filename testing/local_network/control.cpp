// The control endpoint: a test (or a person) tells the network what to do
// next, and reads what the node sent.
#include "local_network.h"

namespace quelvo::testing::local_network {

HttpServer::Handler control_routes(Network& net) {
  return [&net](const RecordedRequest& r) -> Reply {
    const std::string path = path_of(r.target);
    if (r.method == "GET" && path == "/health") return json_reply(200, json::Value::object().set("ok", json::Value::from_bool(true)));
    if (r.method == "GET" && path == "/records") return json_reply(200, net.records->all());
    return error_reply(404, "no such control: " + r.method + " " + path);
  };
}

}  // namespace quelvo::testing::local_network
