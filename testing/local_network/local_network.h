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
// page_routes.cpp, signal_stream.cpp and control.cpp answer their requests;
// operator.cpp holds the main node script the network deploys to a device
// at each of its sign-ins, as the service's operator does.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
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

// A text value, as the records and answers are built.
inline json::Value str(std::string s) { return json::Value::from_string(std::move(s)); }

struct Options {
  std::uint16_t page_port = 0;     // 0: one the system picks
  std::uint16_t control_port = 0;  // 0: one the system picks
  std::filesystem::path state_dir;
  std::optional<std::filesystem::path> model_file;  // a tiny GGUF the hub serves
  // The operator's push of the main node script at a device's sign-in;
  // off for a test that wants a node without it.
  bool push_main_script = true;
  // An IPv4 address outside loopback and the private ranges (one a network
  // namespace of the caller's own holds) where the network also serves its
  // scrape page, the one page a fenced render host can reach.
  std::optional<std::string> scrape_address;
  // An address of a private range the same namespace holds, where the page
  // is served too: the main script's scrape of it must fail at the fence.
  std::optional<std::string> private_address;
};

// The test account the sign-in and the pairing accept.
struct Account {
  std::string email = "node@local.quelvo.test";
  std::string password = "local-network";
  std::string pairing_code = "LOCL-4821";  // the first one; the form the page accepts: XXXX-XXXX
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

// The operator's main node script: what it is deployed as.
struct MainScript {
  static constexpr const char* kBundleId = "6f1c2a4e-0b7d-4c55-9e21-3a8d5b7c9e01";  // the frame's id: a UUID
  static constexpr const char* kScriptId = "main__node-manager";  // the capabilities' id, the one Start runs
  static constexpr const char* kLogFile = "main-script.log";      // in its host's data folder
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
  std::unique_ptr<HttpServer> scrape_page;   // on options.scrape_address, when given
  std::unique_ptr<HttpServer> private_page;  // on options.private_address, when given

  // Set up by the control routes: deploys the main node script, as the
  // operator does when a device signs in.
  std::function<void()> push_main_script;

  // "http://127.0.0.1:<page port>".
  std::string page_url() const;

  // The device once it registered.
  std::optional<Device> device() const;
  void set_device(Device d);

  // Frames for the node, sent in order on its verified channel connection.
  // A deploy frame awaits the node's answer (BUNDLE_INSTALLED or
  // BUNDLE_FAILED naming its envelope's nonce); one the node took on a
  // connection that then ended without an answer goes out again on the next,
  // as the backend resends a deploy the node never acknowledged.
  void send_to_node(std::string frame, bool await_answer = false);
  std::optional<std::string> next_for_node();
  void sent_on(const std::string& frame, std::size_t connection);
  void answered(const std::string& nonce);
  // Frames sent on `connection` still unanswered go back to the front of the queue.
  void connection_ended(std::size_t connection);
  // The pairing code the network accepts now, also in the state folder's
  // pairing-code.txt. The page never pairs twice with one code, so, as the
  // service does, each pairing spends its code and a fresh one is handed out.
  std::string pairing_code() const;
  // Spends `code` when it is the current one; answers whether it was.
  bool spend_pairing_code(const std::string& code);
  // True once per sign-in of a device: the operator's push is due. A
  // device's first verified connection is a sign-in, and so is each pairing
  // after the first: the node wipes the main script with the rest of its
  // user-bound bundles when it logs out, so it holds none when it pairs again.
  bool main_script_due(const std::string& device_id);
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
  struct Unanswered {
    std::string nonce;
    std::string frame;
    std::size_t connection = 0;  // 0: not sent yet
  };
  std::vector<Unanswered> unanswered_;   // guarded by mu_
  std::vector<std::string> scripted_;    // guarded by mu_; devices pushed the main script since their sign-in
  std::string pairing_code_;             // guarded by mu_
  unsigned pairings_ = 0;                // guarded by mu_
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
// The control endpoint: JSON in, JSON out. Also sets net.push_main_script.
HttpServer::Handler control_routes(Network& net);

// What the control endpoint keeps between calls (control.cpp).
struct ControlState;
// The control endpoint's deploy, unit offer and challenge, which the
// operator's push uses too: a JSON reply each.
Reply deploy_bundle(Network& net, ControlState& c, const json::Value& body);
Reply store_unit(Network& net, ControlState& c, const json::Value& body);
Reply challenge(Network& net, ControlState& c, const json::Value& body);
// The operator's main node script and its plan (operator.cpp): deployed
// through deploy_bundle, its files written into the state folder too.
void push_main_script(Network& net, ControlState& c);
// The page the main script scrapes (at "/local/page" on every listener).
Reply scrape_page(const Network& net);
// The envelope nonce of a BUNDLE_DEPLOY frame, empty for any other frame.
std::string deploy_nonce(const std::string& frame);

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
