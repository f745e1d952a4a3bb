#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "local_network.h"
#include "quelvo/base/atomic_file.h"
#include "quelvo/base/base64.h"
#include "quelvo/base/clock.h"
#include "quelvo/testing/model_manifest.h"

namespace quelvo::testing::local_network {

namespace fs = std::filesystem;

namespace {

// An unsigned JWT, as the services' tokens look to a client that only reads
// their claims.
std::string jwt(const json::Value& claims) {
  // The claims go in as url-safe base64, the alphabet a JWT uses, while the parts before and after
  // them are the same for each token.
  return "eyJhbGciOiJub25lIn0." + base64::encode(json::write(claims), base64::Alphabet::url_safe, false) + ".c2ln";
}

// Opened in binary so the bytes come back unchanged. An empty file gives an empty string, not an
// error.
Result<std::string, std::string> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reduces the atomic writer's error to its message, so callers can pass it on as their own string
// error.
Result<void, std::string> write_file(const fs::path& p, std::string_view text) {
  auto ok = quelvo::fs::write_atomic(p, text);
  if (!ok) return fail(ok.error().message);
  return {};
}

// Moves a started server into its Network member, or puts its label before the error, as in "jobs
// server: ...". On failure the member is left as it was.
template <class T>
Result<void, std::string> take(std::unique_ptr<T>& into, Result<std::unique_ptr<T>, std::string> started,
                               const char* what) {
  if (!started) return fail(std::string(what) + ": " + started.error());
  into = std::move(*started);
  return {};
}

}  // namespace

// The jobs and signal hosts are the names their TLS servers are started with, and line() publishes
// both as loopback hosts. The first jobs domain doubles as the service domain there.
const char* const kJobsHost = "jobs.local.test";
const char* const kJobsDomains[2] = {"local.test", "second.test"};
const char* const kSignalHost = "signal.local.test";

// "/local/page?x=1" gives "/local/page". Without a '?' find returns npos, and substr then takes
// the whole target.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

Reply json_reply(int status, const json::Value& body) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = json::write(body);
  return r;
}

Reply error_reply(int status, const std::string& message) {
  return json_reply(status, json::Value::object().set("error", json::Value::from_string(message)));
}

// Sets "kind" and "at" itself and skips fields of those names, so a caller can't overwrite them.
// Fields that are not an object leave a record with just these two.
void Records::add(const std::string& kind, json::Value fields) {
  json::Value item = json::Value::object();
  item.set("kind", json::Value::from_string(kind));
  item.set("at", json::Value::from_string(utc_text(system_clock().now(), 3)));
  if (fields.is_object())
    for (auto& m : fields.members())
      if (m.key != "kind" && m.key != "at") item.set(m.key, std::move(m.value));
  // One lock covers the file and the list, so both hold the records in the same order. The stream
  // is a temporary that closes at the end of its statement, so the line has left the stream's
  // buffer before the next record is written.
  std::lock_guard lock(mu_);
  std::ofstream(file_, std::ios::app) << json::write(item) << '\n';
  items_.push_back(std::move(item));
}

json::Value Records::all() const {
  std::lock_guard lock(mu_);
  json::Value out = json::Value::array();
  for (const auto& i : items_) out.push(i);
  return out;
}

// Gives a copy taken under the lock, empty until set_device has been called.
std::optional<Device> Network::device() const {
  std::lock_guard lock(mu_);
  return device_;
}

// The channel gets the key and id first, because the move below empties d. That call is made
// without holding the lock.
void Network::set_device(Device d) {
  channel->set_device(d.public_key, d.device_id);
  std::lock_guard lock(mu_);
  device_ = std::move(d);
}

// With await_answer, a deployment frame that carries a nonce is also kept as unanswered, with
// connection 0 meaning not sent yet. Other frames are queued but not tracked. Real connection
// numbers must therefore not be 0.
void Network::send_to_node(std::string frame, bool await_answer) {
  std::lock_guard lock(mu_);
  if (await_answer)
    if (std::string nonce = deploy_nonce(frame); !nonce.empty()) unanswered_.push_back({nonce, frame, 0});
  outbox_.push_back(std::move(frame));
}

// Marks the first unsent entry with this exact text and stops there, so if the same frame was
// queued twice, each sending marks one entry.
void Network::sent_on(const std::string& frame, std::size_t connection) {
  std::lock_guard lock(mu_);
  for (auto& u : unanswered_)
    if (u.connection == 0 && u.frame == frame) {
      u.connection = connection;
      break;
    }
}

// Drops the tracked entries with this nonce, so the end of a connection no longer queues them
// again. An unknown nonce changes nothing.
void Network::answered(const std::string& nonce) {
  std::lock_guard lock(mu_);
  std::erase_if(unanswered_, [&](const Unanswered& u) { return u.nonce == nonce; });
}

// Puts the deployments sent on this connection but not answered back at the head of the outbox,
// and marks them unsent so that sent_on can claim them for the next connection.
void Network::connection_ended(std::size_t connection) {
  std::vector<std::string> again;
  {
    std::lock_guard lock(mu_);
    // Walking backwards while pushing to the front keeps the order: with A and B unanswered and C
    // waiting, B goes in front of C, then A in front of B, giving A, B, C.
    for (auto it = unanswered_.rbegin(); it != unanswered_.rend(); ++it)
      if (it->connection == connection) {
        it->connection = 0;
        outbox_.push_front(it->frame);
        again.push_back(it->nonce);
      }
  }
  // Recorded after the lock is released, so the file write doesn't hold up other users of the
  // shared state. The records come out latest deployment first.
  for (const auto& nonce : again)
    records->add("resend", json::Value::object()
                               .set("nonce", json::Value::from_string(nonce))
                               .set("connection", json::Value::from_u64(connection)));
}

// The check and the mark happen under one lock, so two callers can't both get true for the same
// device. It turns true again for a device once spend_pairing_code clears the list.
bool Network::main_script_due(const std::string& device_id) {
  std::lock_guard lock(mu_);
  if (std::find(scripted_.begin(), scripted_.end(), device_id) != scripted_.end()) return false;
  scripted_.push_back(device_id);
  return true;
}

std::string Network::pairing_code() const {
  std::lock_guard lock(mu_);
  return pairing_code_;
}

// Comparing and replacing the code under one lock lets a code be spent once, even by two callers
// at the same time. A wrong code returns false and changes nothing.
bool Network::spend_pairing_code(const std::string& code) {
  std::string fresh;
  {
    std::lock_guard lock(mu_);
    if (code != pairing_code_) return false;
    // A device pairs again only after a log-out, which wiped the main script
    // with its other user-bound bundles: it signs in holding none. At its
    // first pairing it keeps what it took before it signed in.
    if (pairings_ > 0) scripted_.clear();
    ++pairings_;
    // The same form, a number further on: "LOCL-4821", "LOCL-4822", …
    const auto dash = pairing_code_.find('-');
    // The number is counted from the account's first code, not the current one: with "LOCL-4821",
    // the second pairing gives 4821 + 2, so "LOCL-4823". The part after the dash must start with a
    // number, or stoul throws.
    pairing_code_ = fresh = pairing_code_.substr(0, dash + 1) +
                            std::to_string(std::stoul(account.pairing_code.substr(dash + 1)) + pairings_);
  }
  // Written outside the lock. A failed write is reported but does not undo the pairing, since the
  // code in memory has already moved on.
  if (auto ok = write_file(options.state_dir / "pairing-code.txt", fresh + "\n"); !ok)
    std::fprintf(stderr, "quelvo-local-network: the fresh pairing code was not written: %s\n", ok.error().c_str());
  return true;
}

// An empty result means there is nothing to track: the frame is not a JSON object, has another
// type, or lacks an envelope object with a string nonce.
// {"type":"BUNDLE_DEPLOY","envelope":{"nonce":"n1"}} gives "n1".
std::string deploy_nonce(const std::string& frame) {
  auto v = json::parse(frame);
  if (!v || !v->is_object()) return {};
  const json::Value* type = v->find("type");
  const json::Value* env = v->find("envelope");
  if (!type || !type->is_string() || type->as_string() != "BUNDLE_DEPLOY" || !env || !env->is_object()) return {};
  const json::Value* nonce = env->find("nonce");
  return nonce && nonce->is_string() ? nonce->as_string() : std::string();
}

// Taking a frame does not mark it as sent. Until sent_on names its connection, connection_ended
// will not queue it again.
std::optional<std::string> Network::next_for_node() {
  std::lock_guard lock(mu_);
  if (outbox_.empty()) return std::nullopt;
  std::string f = std::move(outbox_.front());
  outbox_.pop_front();
  return f;
}

bool Network::node_connected() const {
  std::lock_guard lock(mu_);
  return connected_ > 0;
}

// A count, not a flag: if a new connection opens before the old one is reported closed, it goes 1,
// 2, 1 and the node still counts as connected. An extra close stops at zero.
void Network::set_node_connected(bool connected) {
  std::lock_guard lock(mu_);
  if (connected)
    ++connected_;
  else if (connected_ > 0)
    --connected_;
}

Network::Lease Network::lease() const {
  std::lock_guard lock(mu_);
  return lease_;
}

void Network::set_lease(Lease lease) {
  std::lock_guard lock(mu_);
  lease_ = std::move(lease);
}

// Replaces the whole lease in one step, so a reader of lease() never sees a mix of old and new
// values.
void Network::hand_lease_to_browser() {
  std::lock_guard lock(mu_);
  lease_ = {std::string("rt-local-browser"), false, true};
}

void Network::queue_holder_op(json::Value op) {
  std::lock_guard lock(mu_);
  holder_ops_.push_back(std::move(op));
}

// Hands over the queued operations in order and empties the queue, so each is given out once. With
// none waiting the array is empty.
json::Value Network::take_holder_ops() {
  std::lock_guard lock(mu_);
  json::Value out = json::Value::array();
  for (auto& op : holder_ops_) out.push(std::move(op));
  holder_ops_.clear();
  return out;
}

// Stores the event in server-sent event form, where the blank line ends it. The data gets a single
// "data:" prefix, so it must not contain a line break. Events are kept after being read, because
// readers find their place by index.
void Network::signal_event(const std::string& type, const std::string& data) {
  {
    std::lock_guard lock(mu_);
    signals_.push_back("event: " + type + "\ndata: " + data + "\n\n");
  }
  cv_.notify_all();
}

// Each reader keeps its own position: with three events stored and reader at 2, the third is
// returned and reader becomes 3, so the next call waits. An empty result means either timeout or
// shutdown, and stopping() tells which.
std::optional<std::string> Network::next_signal(std::size_t& reader, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return stopping_ || reader < signals_.size(); });
  if (stopping_ || reader >= signals_.size()) return std::nullopt;
  return signals_[reader++];
}

// A reader that starts from this position gets just the events added later, while one that starts
// from 0 gets the earlier ones too.
std::size_t Network::signal_position() const {
  std::lock_guard lock(mu_);
  return signals_.size();
}

bool Network::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void Network::watch() {
  // How far each list has been recorded. The lists are expected to grow at the end and never
  // shrink, or entries would be skipped.
  std::size_t gateway_seen = 0, jobs_seen = 0, downloads_seen = 0, hub_resolve_seen = 0, hub_download_seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // Serves as the pause between passes, which the destructor can cut short. A signal event
      // also wakes the wait, but the predicate sends it back to sleep for the rest of the 200 ms.
      if (cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopping_; })) return;
    }
    auto seen = gateway->requests();
    for (; gateway_seen < seen.size(); ++gateway_seen) {
      const RecordedRequest& r = seen[gateway_seen];
      const std::string path = path_of(r.target);
      if (r.method == "POST" && path == "/i/holders/events") {
        // A body that is not valid JSON is recorded as plain text rather than dropped.
        auto body = json::parse(r.body);
        records->add("holder-event",
                     json::Value::object().set("body", body ? *body : json::Value::from_string(r.body)));
      } else if (r.method == "GET" && path.starts_with("/i/units/")) {
        // The 9 is the length of "/i/units/", so "/i/units/abc" is recorded as "abc". A request
        // without a Range header gets an empty range.
        records->add("unit-download",
                     json::Value::object()
                         .set("cid", json::Value::from_string(path.substr(9)))
                         .set("range", json::Value::from_string(std::string(r.header("Range").value_or("")))));
      }
    }
    auto fetched = downloads->requests();
    for (; downloads_seen < fetched.size(); ++downloads_seen)
      records->add("bundle-download",
                   json::Value::object().set("path", json::Value::from_string(fetched[downloads_seen].target)));
    // What the model hub was asked for, on its resolve port and on its download port.
    auto record_hub = [this](const std::vector<HubHit>& hits, std::size_t& done, const char* port) {
      // The position is taken by reference, so the two hub lists share this loop while each keeps
      // its own place between passes.
      for (; done < hits.size(); ++done)
        records->add("model-request", json::Value::object()
                                          .set("port", json::Value::from_string(port))
                                          .set("path", json::Value::from_string(hits[done].path)));
    };
    record_hub(hub->resolve_hits(), hub_resolve_seen, "resolve");
    record_hub(hub->download_hits(), hub_download_seen, "download");
    auto submitted = jobs->submissions();
    for (; jobs_seen < submitted.size(); ++jobs_seen) {
      const ReceivedSubmission& sub = submitted[jobs_seen];
      auto manifest = json::parse(sub.manifest);
      // The manifest falls back to its raw text if it does not parse. Without texts the key is
      // still set, to a default value.
      records->add("submission", json::Value::object()
                                     .set("assignmentId", json::Value::from_string(sub.assignment_id))
                                     .set("deviceId", json::Value::from_string(sub.device_id))
                                     .set("signatureValid", json::Value::from_bool(sub.signature_valid))
                                     .set("manifest", manifest ? *manifest : json::Value::from_string(sub.manifest))
                                     .set("texts", sub.texts ? *sub.texts : json::Value()));
    }
  }
}

// The page shares the deploy channel's port, so this needs the channel to be running.
std::string Network::page_url() const { return "http://127.0.0.1:" + std::to_string(channel->port()); }

Network::~Network() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a thread between testing its predicate and going to sleep can't
    // miss the wake-up that follows.
    stopping_ = true;
  }
  cv_.notify_all();
  // The watcher reads the gateway, downloads, hub and jobs servers, so it has to end before they
  // are destroyed. It may never have started if start() failed early, hence the joinable test.
  if (watcher_.joinable()) watcher_.join();
  // The front doors first, so nothing reaches a stand-in that is going.
  control.reset();
  scrape_page.reset();
  private_page.reset();
  channel.reset();
  signal.reset();
}

// On any early return the half-built Network is destroyed, which also takes down the servers
// started so far.
Result<std::unique_ptr<Network>, std::string> Network::start(const Options& options) {
  std::unique_ptr<Network> net(new Network());
  net->options = options;
  Network& n = *net;
  const fs::path& dir = options.state_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("state dir " + dir.string() + ": " + ec.message());
  // Records are appended, so lines of an earlier run would otherwise stay in front. A file that
  // doesn't exist is no error here.
  fs::remove(dir / "records.jsonl", ec);
  n.records = std::make_unique<Records>(dir / "records.jsonl");
  // Both tokens have to exist before the jobs server and the gateway start, since they are handed
  // over there.
  n.account.access_token = jwt(json::Value::object()
                                   .set("worker_id", json::Value::from_string(n.account.worker_id))
                                   .set("sub", json::Value::from_string(n.account.account_id))
                                   .set("email", json::Value::from_string(n.account.email)));
  n.account.entity_token = jwt(json::Value::object()
                                   .set("worker_id", json::Value::from_string(n.account.worker_id))
                                   .set("sub", json::Value::from_string(n.account.account_id))
                                   .set("token_use", json::Value::from_string("entity")));

  // Started with an empty key and id, as no device is known yet. set_device supplies them later.
  if (auto ok = take(n.channel, DeployChannel::start({}, "", options.page_port), "page port"); !ok)
    return fail(ok.error());
  if (auto ok = take(n.backend, DeployBackend::start(), "deployment backend"); !ok) return fail(ok.error());
  if (auto ok = take(n.auth, AuthManager::start(), "auth manager"); !ok) return fail(ok.error());
  if (auto ok = take(n.broker, TaskBroker::start(), "task broker"); !ok) return fail(ok.error());
  if (auto ok = take(n.jobs, JobsServer::start_tls({kJobsHost}, n.account.access_token), "jobs server"); !ok)
    return fail(ok.error());
  // The jobs server takes the access token it was started with and the entity token as well.
  n.jobs->accept_token(n.account.entity_token);
  if (auto ok = take(n.downloads, HttpServer::start_tls({"127.0.0.1"}), "bundle downloads"); !ok)
    return fail(ok.error());
  if (auto ok = take(n.signal, HttpServer::start_tls({kSignalHost}), "signal stream"); !ok) return fail(ok.error());
  // The holder pushes its replica events with the bundle session's bearer,
  // the entity token: the gateway takes that one, in ops as well.
  if (auto ok = take(n.gateway, StorageGateway::start(n.account.entity_token), "storage gateway"); !ok)
    return fail(ok.error());
  if (auto ok = take(n.hub, ModelHub::start(), "model hub"); !ok) return fail(ok.error());
  if (auto ok = take(n.releases, ReleasesHost::start(), "releases host"); !ok) return fail(ok.error());

  auto key = make_minisign_key(dir / "updater");
  if (!key) return fail("updater key: " + key.error());
  n.updater_key = std::move(*key);

  // The pinned keys and the certificates the app trusts.
  if (auto ok = write_file(dir / "ca.pem",
                           n.jobs->certificate_pem() + n.downloads->certificate_pem() + n.signal->certificate_pem());
      !ok)
    return fail(ok.error());
  if (auto ok = write_file(dir / "bundle-key.hex", n.bundle_signer.public_key_hex() + "\n"); !ok)
    return fail(ok.error());
  if (auto ok = write_file(dir / "updater-key.pub", n.updater_key.public_key_text); !ok) return fail(ok.error());
  // From here on this is the code that changes with each pairing, while account.pairing_code stays
  // as the base the later numbers are counted from.
  n.pairing_code_ = n.account.pairing_code;
  if (auto ok = write_file(dir / "pairing-code.txt", n.pairing_code_ + "\n"); !ok) return fail(ok.error());

  // The tiny model and its manifest, signed with the bundle key as the
  // network signs every manifest.
  if (options.model_file) {
    auto bytes = read_all(*options.model_file);
    if (!bytes) return fail("model: " + bytes.error());
    ManifestModel tiny{"tiny",      "quelvo-test/tiny", "0123456789abcdef0123456789abcdef01234567",
                       "tiny.gguf", std::move(*bytes),  std::string("Tiny llama")};
    // The hub and the manifest are both fed from the same ManifestModel, so the name, revision and
    // bytes served match those described.
    n.hub->add_file(tiny.repo, tiny.revision, tiny.filename, tiny.content);
    const std::string manifest =
        manifest_envelope_json(n.bundle_signer, manifest_fields(manifest_capabilities({tiny})), 2);
    if (auto ok = write_file(dir / "model-manifest.json", manifest); !ok) return fail(ok.error());
  }

  // The scrape page beside loopback, each fetch recorded.
  auto serve_page = [&n](std::unique_ptr<HttpServer>& into, const std::optional<std::string>& address) {
    // No address is not a failure: the server pointer stays null, and line() then leaves the
    // page's key out.
    if (!address) return Result<void, std::string>{};
    // Port 0 lets the system choose a free port, which line() later publishes in the URL. The
    // handler outlives this call, so it holds its own copy of the address. Its reference to n
    // stays good because moving the unique_ptr does not move the Network.
    auto page = HttpServer::start_at(*address, 0, [&n, at = *address](const RecordedRequest& r) {
      if (path_of(r.target) != "/local/page") return error_reply(404, "no such page: " + path_of(r.target));
      n.records->add("scrape-page", json::Value::object()
                                        .set("address", json::Value::from_string(at))
                                        .set("userAgent", json::Value::from_string(
                                                              std::string(r.header("User-Agent").value_or("")))));
      // The qualified name is needed because inside this member function a plain scrape_page would
      // mean the server member.
      return local_network::scrape_page(n);
    });
    if (!page) return Result<void, std::string>(fail("scrape page on " + *address + ": " + page.error()));
    into = std::move(*page);
    return Result<void, std::string>{};
  };
  if (auto ok = serve_page(n.scrape_page, options.scrape_address); !ok) return fail(ok.error());
  if (auto ok = serve_page(n.private_page, options.private_address); !ok) return fail(ok.error());

  install_front_door(n);
  install_signal_stream(n);
  // Started after the servers and the records exist, because watch() uses them without checking
  // for null.
  n.watcher_ = std::thread([&n] { n.watch(); });
  // Opened last, so a control request finds the rest in place. If the port can't be opened, the
  // destructor also stops the watcher started above.
  auto control = HttpServer::start_on(options.control_port, control_routes(n));
  if (!control) return fail("control port: " + control.error());
  n.control = std::move(*control);
  return net;
}

// Builds the description that main prints. It asks the running servers for their ports and URLs,
// so it must be called after start() has succeeded.
json::Value Network::line() const {
  auto s = [](std::string v) { return json::Value::from_string(std::move(v)); };
  const fs::path& dir = options.state_dir;
  json::Value v = json::Value::object();
  // The services whose addresses the build holds answer at the page's
  // origin: the page and the native side meet one account there.
  const std::string page = page_url();
  v.set("page", s(page));
  v.set("control", s(control->url("")));
  v.set("deploymentBackend", s(page));
  v.set("deployChannel", s(channel->ws_url()));
  v.set("apiService", s(page));
  v.set("authManager", s(page));
  v.set("taskBroker", s(page));
  v.set("jobsServer", s(jobs->base_url()));
  v.set("jobsDomains", json::Value::from_strings({kJobsDomains[0], kJobsDomains[1]}));
  v.set("loopbackHosts", json::Value::from_strings({kJobsHost, kSignalHost}));
  v.set("serviceDomain", s(kJobsDomains[0]));
  v.set("signalStream", s(signal->url("/signal/stream")));
  v.set("jobsToken", s(account.access_token));
  v.set("entityToken", s(account.entity_token));
  v.set("storageGateway", s(gateway->base_url()));
  v.set("storageToken", s(gateway->token()));
  v.set("modelHub", s(hub->endpoint()));
  // Without a model file these two keys are absent, though the model hub itself is still running
  // and listed.
  if (options.model_file) {
    v.set("modelManifestFile", s((dir / "model-manifest.json").string()));
    v.set("modelId", s("tiny"));
  }
  v.set("releasesHost", s(releases->server().url("")));
  v.set("updaterEndpoint", s(releases->endpoint_template()));
  v.set("caFile", s((dir / "ca.pem").string()));
  v.set("bundleKey", s(bundle_signer.public_key_hex()));
  v.set("updaterKeyFile", s((dir / "updater-key.pub").string()));
  v.set("updaterKey", s(updater_key.public_key_line));
  v.set("recordsFile", s((dir / "records.jsonl").string()));
  v.set("stateDir", s(dir.string()));
  v.set("pairingCodeFile", s((dir / "pairing-code.txt").string()));
  if (scrape_page) v.set("scrapePage", s(scrape_page->url("/local/page")));
  if (private_page) v.set("privatePage", s(private_page->url("/local/page")));
  // The key is present either way. With the push switched off it holds a default value instead of
  // the script's details.
  v.set("mainScript", options.push_main_script
                          ? json::Value::object()
                                .set("bundleId", s(MainScript::kBundleId))
                                .set("scriptId", s(MainScript::kScriptId))
                                .set("file", s((dir / "main-script.js").string()))
                                .set("logFile", s(MainScript::kLogFile))
                          : json::Value());
  // The pairing code here is the first one, and it does not change after a pairing. The current
  // one is in the file named by pairingCodeFile.
  v.set("account", json::Value::object()
                       .set("email", s(account.email))
                       .set("password", s(account.password))
                       .set("pairingCode", s(account.pairing_code))
                       .set("workerId", s(account.worker_id))
                       .set("accountId", s(account.account_id)));
  return v;
}

}  // namespace quelvo::testing::local_network
