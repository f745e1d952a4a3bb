#pragma once
// The local network in a box: every service the node talks to, played by the
// stand-ins of quelvo::testing on 127.0.0.1, sharing one account, one device
// and one throwaway signing key, so that a real node can run against it.
//
// The page port is the front door whose address the build knows: the deploy
// channel's listener, which upgrades /node/ws and answers every other request
// there: the web interface's routes, and the routes of the deployment
// backend, the auth manager and the task broker, forwarded to their stand-ins.
// main.cpp parses the options and waits for the signal; network.cpp starts
// the stand-ins, writes the state folder and keeps the records; front_door.cpp,
// page_routes.cpp, signal_stream.cpp and control.cpp answer their requests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quelvo/base/json.h"
#include "quelvo/base/result.h"
#include "quelvo/testing/auth_manager.h"
#include "quelvo/testing/deploy_backend.h"
#include "quelvo/testing/deploy_channel.h"
#include "quelvo/testing/envelope_signer.h"
#include "quelvo/testing/http_server.h"
#include "quelvo/testing/jobs_server.h"
#include "quelvo/testing/model_hub.h"
#include "quelvo/testing/releases_host.h"
#include "quelvo/testing/storage_gateway.h"
#include "quelvo/testing/task_broker.h"

namespace quelvo::testing::local_network {

struct Options {
  std::uint16_t page_port = 0;     // 0: one the system picks
  std::uint16_t control_port = 0;  // 0: one the system picks
  std::filesystem::path state_dir;
  std::optional<std::filesystem::path> model_file;  // a tiny GGUF the hub serves
};

// The test account the sign-in and the pairing accept.
struct Account {
  std::string email = "node@local.quelvo.test";
  std::string password = "local-network";
  std::string pairing_code = "LOCL-4821";  // the form the page accepts: XXXX-XXXX
  std::string account_id = "acct-local";
  std::string worker_id = "w-local";
  std::string access_token;  // a JWT naming the worker and the account
  // The auth manager's entity token for the worker: the bundle session's
  // bearer once the worker signed in, so the one the holder pushes with.
  std::string entity_token;
  std::string refresh_token = "refresh-local";
};

// What the node sent, one JSON object a line in records.jsonl, and in memory
// for GET /records.
class Records {
 public:
  explicit Records(std::filesystem::path file) : file_(std::move(file)) {}
  // Appends {"kind":…, "at":<RFC 3339>, …fields}.
  void add(const std::string& kind, json::Value fields);
  json::Value all() const;

 private:
  std::filesystem::path file_;
  mutable std::mutex mu_;
  std::vector<json::Value> items_;  // guarded by mu_
};

// The device as its registration told it: the channel then accepts it.
struct Device {
  std::string device_id;
  std::vector<std::uint8_t> public_key;
};

class Network {
 public:
  static Result<std::unique_ptr<Network>, std::string> start(const Options& options);
  ~Network();

  // The one line printed once everything listens: every address and key.
  json::Value line() const;

  Options options;
  Account account;
  EnvelopeSigner bundle_signer = EnvelopeSigner::throwaway();
  MinisignKeyPair updater_key;
  std::unique_ptr<Records> records;

  std::unique_ptr<DeployChannel> channel;  // on the page port: the front door
  std::unique_ptr<DeployBackend> backend;
  std::unique_ptr<AuthManager> auth;
  std::unique_ptr<TaskBroker> broker;
  std::unique_ptr<JobsServer> jobs;
  std::unique_ptr<StorageGateway> gateway;
  std::unique_ptr<ModelHub> hub;
  std::unique_ptr<ReleasesHost> releases;
  std::unique_ptr<HttpServer> downloads;  // https: the deployed bundles' archives
  std::unique_ptr<HttpServer> signal;     // https: the API service's remote-signal stream
  std::unique_ptr<HttpServer> control;

  // "http://127.0.0.1:<page port>".
  std::string page_url() const;

  // The device once it registered.
  std::optional<Device> device() const;
  void set_device(Device d);

  // Frames for the node, sent in order on its verified channel connection.
  void send_to_node(std::string frame);
  std::optional<std::string> next_for_node();
  bool node_connected() const;
  void set_node_connected(bool connected);

  // The runtime lease as the API service holds it: which runtime has the
  // worker (none: free), and whether a remote stop asks it to drain.
  struct Lease {
    std::optional<std::string> runtime_id;
    bool draining = false;
    bool browser = false;  // the browser runtime holds it
  };
  Lease lease() const;
  void set_lease(Lease lease);
  // Which runtime holds the worker when another than this computer's does.
  void hand_lease_to_browser();

  // Store and verify ops for the holder, fetched by whoever relays them to
  // it (a bundle, through the holder's relay).
  void queue_holder_op(json::Value op);
  json::Value take_holder_ops();

  // Events for the open remote-signal streams ("event: …\ndata: …\n\n").
  void signal_event(const std::string& type, const std::string& data);
  // The next event text for stream `reader` (each stream reads every event
  // raised after it opened); none after `limit`, or once the network stops.
  std::optional<std::string> next_signal(std::size_t& reader, std::chrono::milliseconds limit);
  std::size_t signal_position() const;
  bool stopping() const;

 private:
  Network() = default;
  mutable std::mutex mu_;
  std::optional<Device> device_;         // guarded by mu_
  std::deque<std::string> outbox_;       // guarded by mu_
  std::size_t connected_ = 0;            // guarded by mu_
  Lease lease_;                          // guarded by mu_
  std::vector<json::Value> holder_ops_;  // guarded by mu_
  std::vector<std::string> signals_;     // guarded by mu_; every event raised
  bool stopping_ = false;                // guarded by mu_
  mutable std::condition_variable cv_;
  std::thread watcher_;  // copies the gateway's and the jobs server's receipts into the records
  void watch();
};

// The page-facing routes: what the web interface asks of its services,
// and the API service's runtime routes; none for a path it does not know.
std::optional<Reply> page_route(Network& net, const RecordedRequest& r);
// Sets up the front door on the channel's port, the stand-ins' answers for
// this account (registration, token refresh) and the channel's script.
void install_front_door(Network& net);
// The remote-signal stream's answers (server-sent events).
void install_signal_stream(Network& net);
// The control endpoint: JSON in, JSON out.
HttpServer::Handler control_routes(Network& net);

// The jobs server's name (mapped to 127.0.0.1 by the app) and the two
// service domains it is on; the signal stream's name on the first domain.
extern const char* const kJobsHost;
extern const char* const kJobsDomains[2];
extern const char* const kSignalHost;

// A JSON reply.
Reply json_reply(int status, const json::Value& body);
Reply error_reply(int status, const std::string& message);
// The request's target without its query.
std::string path_of(const std::string& target);

}  // namespace quelvo::testing::local_network
