// The routes the web interface calls on its services' origin, answered for
// the network's one account.
#include "local_network.h"

namespace quelvo::testing::local_network {

HttpServer::Handler page_routes(Network& net) {
  return [&net](const RecordedRequest& r) -> Reply {
    const std::string path = path_of(r.target);
    (void)net;
    return error_reply(404, "no such route: " + r.method + " " + path);
  };
}

}  // namespace quelvo::testing::local_network
