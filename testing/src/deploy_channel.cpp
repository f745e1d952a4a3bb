/*
 * Plays the server end of a device's websocket for tests, on top of ConnectionServer. Each
 * connection takes a queued script, or else the fallback or a default one, and a Peer on that
 * connection's thread answers plain requests, does the upgrade and runs the script or the standard
 * signature challenge. Peers note upgrades, text frames and verified answers in the shared State,
 * and the wait methods sleep on its condition variable until enough have arrived. The encryption
 * helpers at the end build the deploy frame a script can send.
 */
#include "quelvo/testing/deploy_channel.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "connection_server.h"
#include "throwaway_tls.h"
#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/json.h"
#include "quelvo/base/uuid.h"

namespace quelvo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Shared by the test's thread and the connection threads. mu guards the device, scripts, handlers,
// records and counters; server and the tls fields are set up in start_tls() and not changed while
// connections run.
struct DeployChannel::State {
  std::vector<std::uint8_t> device_key;
  std::string device_id;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<ChannelScript> scripts;
  std::optional<ChannelScript> fallback;  // the default's replacement, when set
  std::function<Reply(const RecordedRequest&)> requests;  // plain requests' answers, when set
  std::vector<UpgradeRecord> upgrades;
  std::vector<FrameRecord> frames;
  std::size_t verified = 0;
  std::size_t connections = 0;
  std::unique_ptr<ConnectionServer> server;
  std::unique_ptr<asio::ssl::context> tls;  // set for wss
  std::string tls_pem;
  std::string tls_host;

  void record(std::string text, std::size_t index) {
    {
      std::lock_guard lock(mu);
      frames.push_back({std::move(text), index});
    }
    cv.notify_all();
  }
};

namespace {

// One connection's websocket, over a plain socket or a TLS stream as Next says. It lives on its
// connection's thread, which also runs ioc_, so its own fields need no lock.
template <class Next>
class Peer final : public ChannelPeer {
 public:
  template <class... Tls>
  Peer(DeployChannel::State& st, const ConnectionServer& server, int fd, std::size_t index, Tls&... tls)
      : st_(st), server_(server), ws_(ioc_, tls...), index_(index) {
    // ConnectionServer closes fd itself, so the socket gets a duplicate to own and close. Both
    // refer to one connection, so the server's shutdown of fd also ends reads and writes here.
    beast::get_lowest_layer(ws_).assign(tcp::v4(), ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  }

  // The upgrade by the script: true when the websocket is open.
  bool upgrade(const ChannelScript& script) {
    if constexpr (!std::is_same_v<Next, tcp::socket>) {
      beast::error_code hs;
      ws_.next_layer().handshake(asio::ssl::stream_base::server, hs);
      if (hs) return false;
    }
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    beast::error_code ec;
    for (;;) {
      req = {};
      bhttp::read(ws_.next_layer(), buf, req, ec);
      if (ec) return false;
      std::function<Reply(const RecordedRequest&)> plain;
      if (!bws::is_upgrade(req)) {
        // Copied under the lock and called without it, so a slow handler does not hold up other
        // connections and may itself use the channel.
        std::lock_guard lock(st_.mu);
        plain = st_.requests;
      }
      // Reached by an upgrade, and also by a plain request when no handler is set. Such a request
      // is recorded among the upgrades too and gets the script's status, or is turned down by
      // accept() when that is 101.
      if (!plain) break;
      if (!answer_plain(plain, req)) return false;
    }
    UpgradeRecord rec{std::string(req.target()), {}, index_};
    for (const auto& f : req) rec.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    {
      std::lock_guard lock(st_.mu);
      st_.upgrades.push_back(std::move(rec));
    }
    st_.cv.notify_all();
    // A status other than 101 refuses the upgrade, so the script's run is never called on this
    // connection.
    if (script.status != 101) {
      bhttp::response<bhttp::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(script.status));
      if (!script.location.empty()) res.set(bhttp::field::location, script.location);
      res.set(bhttp::field::connection, "close");
      res.prepare_payload();
      bhttp::write(ws_.next_layer(), res, ec);
      return false;
    }
    ws_.accept(req, ec);
    if (ec) return false;
    ws_.control_callback([this](bws::frame_type kind, beast::string_view) {
      if (kind == bws::frame_type::close) closed_ = true;
    });
    return true;
  }

  // One plain request's answer; true while the connection stays.
  bool answer_plain(const std::function<Reply(const RecordedRequest&)>& handler,
                    const bhttp::request<bhttp::string_body>& req) {
    RecordedRequest in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    in.version = "HTTP/1.1";
    for (const auto& f : req) in.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    in.body = req.body();
    in.connection = index_;
    // Of the reply, only the status, headers, body and close flag are used here.
    const Reply out = handler(in);
    bhttp::response<bhttp::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(out.status));
    // set() replaces a field of the same name, so of two headers with one name the last is sent.
    for (const auto& [name, value] : out.headers) res.set(name, value);
    res.body() = out.body;
    // The connection stays only if the client allows it and the reply does not ask to close. Set
    // after the headers, so this decides over a Connection header among them.
    res.keep_alive(req.keep_alive() && !out.close);
    res.prepare_payload();
    beast::error_code ec;
    bhttp::write(ws_.next_layer(), res, ec);
    return !ec && res.keep_alive();
  }

  bool send_text(const std::string& text) override { return write(text, true); }
  bool send_binary(const std::string& bytes) override { return write(bytes, false); }
  bool ping(const std::string& payload) override {
    beast::error_code ec;
    // A ping may carry at most 125 bytes, so payload must keep within that.
    ws_.ping(bws::ping_data(payload.c_str()), ec);
    return !ec;
  }
  bool close() override {
    beast::error_code ec;
    ws_.close(bws::close_code::normal, ec);
    return !ec;
  }

  // Proves that the peer holds the device's private key: it must sign the raw nonce bytes, not
  // their base64 text. The very next text frame within 10 seconds has to be the answer; anything
  // else there fails the challenge, though next_text() has recorded the frame by then.
  bool challenge(std::size_t nonce_bytes) override {
    std::vector<std::uint8_t> nonce(nonce_bytes);
    randombytes_buf(nonce.data(), nonce.size());
    if (!send_text(fmt::format(R"({{"type":"AUTH_CHALLENGE","nonce_b64":"{}"}})", base64::encode(nonce)))) return false;
    auto answer = next_text(std::chrono::seconds(10));
    if (!answer) return false;
    auto v = json::parse(*answer);
    if (!v || !v->is_object()) return false;
    const auto* type = v->find("type");
    const auto* id = v->find("device_id");
    const auto* sig = v->find("signature_b64");
    std::vector<std::uint8_t> device_key;
    std::string device_id;
    {
      // Read after the answer has come, so a set_device() made while the challenge was out still
      // counts. The copies let the signature be checked without the lock.
      std::lock_guard lock(st_.mu);
      device_key = st_.device_key;
      device_id = st_.device_id;
    }
    if (!type || !type->is_string() || type->as_string() != "AUTH_RESPONSE" || !id || !id->is_string() ||
        id->as_string() != device_id || !sig || !sig->is_string())
      return false;
    auto raw = base64::decode(sig->as_string());
    if (!raw || !crypto::ed25519_verify(device_key, nonce, *raw)) return false;
    {
      std::lock_guard lock(st_.mu);
      ++st_.verified;
    }
    st_.cv.notify_all();
    return true;
  }

  // Gives the next text message, or nothing on timeout or failure. A timeout leaves the read
  // outstanding, and the next call picks it up instead of starting another, as the stream allows
  // only one read at a time.
  std::optional<std::string> next_text(std::chrono::milliseconds limit) override {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!reading_) start_read();
      while (!got_ && !failed_) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        // An io_context that ran out of work stays stopped and would run no handler until it is
        // restarted.
        if (ioc_.stopped()) ioc_.restart();
        ioc_.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
      }
      if (failed_) return std::nullopt;
      got_ = false;
      std::string text = beast::buffers_to_string(buf_.data());
      // Without this the next message would be appended to this one.
      buf_.consume(buf_.size());
      // Binary messages are dropped unrecorded, and the wait goes on towards the same deadline.
      if (!text_) continue;
      st_.record(text, index_);
      return text;
    }
  }

  void serve_until_closed() override {
    while (!failed_) {
      // pause() with 0 does not sleep; it only tells whether the server is stopping. So a quiet
      // connection notices the stop within about 100 ms, and a broken one ends the loop through
      // failed_.
      if (!next_text(std::chrono::milliseconds(100)) && !server_.pause(std::chrono::milliseconds(0))) return;
    }
  }

  // Nothing runs ioc_ meanwhile, so incoming pings go unanswered as well. Ends early when the
  // server stops.
  void stay_silent(std::chrono::milliseconds limit) override { server_.pause(limit); }
  std::size_t index() const override { return index_; }

 private:
  // The handler runs only while next_text() or write() drives ioc_. A message that completes
  // during a write waits in buf_ with got_ set for the next next_text().
  void start_read() {
    reading_ = true;
    ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
      reading_ = false;
      if (ec) {
        failed_ = true;
        return;
      }
      text_ = ws_.got_text();
      got_ = true;
    });
  }

  // A read may still be outstanding, and the stream permits one asynchronous write beside it. The
  // loop must not return before done is set, because the pending operation refers to data and
  // done. There is no time limit here.
  bool write(const std::string& data, bool text) {
    ws_.text(text);
    std::optional<beast::error_code> done;
    ws_.async_write(asio::buffer(data), [&done](beast::error_code ec, std::size_t) { done = ec; });
    while (!done) {
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one();
    }
    return !*done;
  }

  DeployChannel::State& st_;
  const ConnectionServer& server_;
  // Declared before ws_, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  bws::stream<Next> ws_;
  std::size_t index_;
  beast::flat_buffer buf_;
  // reading_ means a read is outstanding, got_ that buf_ holds a message not yet taken, and text_
  // the kind of that message. failed_ is never reset: after a read error next_text() gives nothing
  // more.
  bool reading_ = false, got_ = false, failed_ = false, text_ = false, closed_ = false;
};

}  // namespace

DeployChannel::DeployChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}
// Joins the connection threads while the rest of State is alive. Left to State's own destructor,
// tls would go first, being declared after server, and threads might still be using it.
DeployChannel::~DeployChannel() { state_->server.reset(); }

Result<std::unique_ptr<DeployChannel>, std::string> DeployChannel::start(std::vector<std::uint8_t> device_public_key,
                                                                         std::string device_id, std::uint16_t port) {
  // An empty list of host names means no TLS.
  return start_tls(std::move(device_public_key), std::move(device_id), {}, port);
}

Result<std::unique_ptr<DeployChannel>, std::string> DeployChannel::start_tls(
    std::vector<std::uint8_t> device_public_key, std::string device_id, std::vector<std::string> host_names,
    std::uint16_t port) {
  // Returns 1 when the library is already initialised, so only a negative value is a failure.
  if (sodium_init() < 0) return fail(std::string("libsodium did not initialise"));
  auto st = std::make_shared<State>();
  st->device_key = std::move(device_public_key);
  st->device_id = std::move(device_id);
  if (!host_names.empty()) {
    auto tls = throwaway_tls(host_names);
    if (!tls) return fail(std::move(tls).error());
    st->tls = std::make_unique<asio::ssl::context>(tls->first.release());
    st->tls_pem = std::move(tls->second);
    st->tls_host = host_names.front();
  }
  // A plain pointer, since a shared one held by the server's handler would make State own itself
  // and never be freed. The first connection can arrive before st->server is set, so the handler
  // must not use that field.
  State* raw = st.get();
  auto server = ConnectionServer::start([raw](const ConnectionServer& on, int fd, std::size_t index) {
    ChannelScript script;
    {
      // The script is taken before anything is read, so a connection that makes only plain
      // requests uses one up too. With one script queued and a fallback set, the first connection
      // gets the script and later ones the fallback, which is copied so that it can serve again.
      std::lock_guard lock(raw->mu);
      ++raw->connections;
      if (!raw->scripts.empty()) {
        script = std::move(raw->scripts.front());
        raw->scripts.pop_front();
      } else if (raw->fallback) {
        script = *raw->fallback;
      }
    }
    raw->cv.notify_all();
    auto run = [&script](auto& peer) {
      if (!peer.upgrade(script)) return;
      if (script.run) {
        script.run(peer);
      } else if (peer.challenge(32)) {
        // Only after a good answer; a failed challenge drops the connection at once.
        peer.serve_until_closed();
      }
    };
    if (raw->tls) {
      Peer<beast::ssl_stream<tcp::socket>> peer(*raw, on, fd, index, *raw->tls);
      run(peer);
    } else {
      Peer<tcp::socket> peer(*raw, on, fd, index);
      run(peer);
    }
  }, port);
  if (!server) return fail(std::move(server).error());
  st->server = std::move(*server);
  return std::unique_ptr<DeployChannel>(new DeployChannel(std::move(st)));
}

std::uint16_t DeployChannel::port() const { return state_->server->port(); }
std::string DeployChannel::ws_url() const {
  if (state_->tls) {
    const std::string& h = state_->tls_host;
    // An IPv6 address has colons of its own, so brackets keep it apart from the port.
    return fmt::format("wss://{}:{}/node/ws", h.find(':') != std::string::npos ? "[" + h + "]" : h, port());
  }
  return fmt::format("ws://127.0.0.1:{}/node/ws", port());
}
// Empty when the channel was started without TLS.
const std::string& DeployChannel::certificate_pem() const { return state_->tls_pem; }

void DeployChannel::enqueue(ChannelScript script) {
  std::lock_guard lock(state_->mu);
  state_->scripts.push_back(std::move(script));
}

// A connection looks the handler up for each plain request, so a new one also applies to
// connections already open.
void DeployChannel::answer_requests(std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(state_->mu);
  state_->requests = std::move(handler);
}

// Used when the queue is empty, so scripts already queued still go first.
void DeployChannel::set_default(ChannelScript script) {
  std::lock_guard lock(state_->mu);
  state_->fallback = std::move(script);
}

void DeployChannel::set_device(std::vector<std::uint8_t> device_public_key, std::string device_id) {
  std::lock_guard lock(state_->mu);
  state_->device_key = std::move(device_public_key);
  state_->device_id = std::move(device_id);
}

std::vector<UpgradeRecord> DeployChannel::upgrades() const {
  std::lock_guard lock(state_->mu);
  return state_->upgrades;
}
std::vector<FrameRecord> DeployChannel::frames() const {
  std::lock_guard lock(state_->mu);
  return state_->frames;
}
std::size_t DeployChannel::verified_responses() const {
  std::lock_guard lock(state_->mu);
  return state_->verified;
}

// Counts from the channel's start, not from this call: after two verified answers, waiting for one
// more takes n = 3. Returns at once if the count is already reached.
bool DeployChannel::wait_for_verified(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->verified >= n; });
}

// Returns what there is even on timeout, so the caller must check the size. It may also hold more
// than n frames.
std::vector<FrameRecord> DeployChannel::wait_for_frames(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, limit, [&] { return state_->frames.size() >= n; });
  return state_->frames;
}

bool DeployChannel::wait_for_connections(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->connections >= n; });
}

bool DeployChannel::can_encrypt() { return sodium_init() >= 0 && crypto_aead_aes256gcm_is_available() != 0; }

Result<EncryptedLink, std::string> DeployChannel::encrypt_link(const std::string& bundle_id,
                                                               const std::string& link) const {
  std::vector<std::uint8_t> key;
  {
    std::lock_guard lock(state_->mu);
    key = state_->device_key;
  }
  return encrypt_link_for(key, bundle_id, link);
}

// Seals the link for the holder of the device key: an X25519 exchange with a one-time key gives a
// secret, HKDF turns it into an AES-256-GCM key, and the result carries what the device needs to
// derive the same key.
Result<EncryptedLink, std::string> DeployChannel::encrypt_link_for(const std::vector<std::uint8_t>& device_public_key,
                                                                   const std::string& bundle_id,
                                                                   const std::string& link) {
  if (!can_encrypt()) return fail(std::string("libsodium's AES-256-GCM needs AES-NI"));
  // The id's bytes are authenticated along with the link, so it will not decrypt under another
  // bundle id.
  auto aad = uuid::parse_uuid(bundle_id);
  if (!aad) return fail("bundle id: " + aad.error());
  unsigned char device_x[32], eph_sk[32], eph_pk[32], shared[32];
  // The size is checked first because the conversion reads 32 bytes. It turns the Ed25519 signing
  // key into the X25519 form that the exchange needs.
  if (device_public_key.size() != 32 || crypto_sign_ed25519_pk_to_curve25519(device_x, device_public_key.data()) != 0)
    return fail(std::string("device key does not convert"));
  // A fresh key pair for each call. Only eph_pk leaves this function.
  randombytes_buf(eph_sk, sizeof eph_sk);
  crypto_scalarmult_base(eph_pk, eph_sk);
  if (crypto_scalarmult(shared, eph_sk, device_x) != 0) return fail(std::string("scalar multiplication failed"));
  // HKDF-SHA256 as its two HMAC steps.
  static constexpr std::string_view salt = "kilo-parcel-fuseway-q7";
  static constexpr std::string_view label = "parcel-hop-sealq";
  unsigned char prk[32], key[32];
  crypto_auth_hmacsha256_state h;
  crypto_auth_hmacsha256_init(&h, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  crypto_auth_hmacsha256_update(&h, shared, sizeof shared);
  crypto_auth_hmacsha256_final(&h, prk);
  // The expand step numbers its blocks from 1. One HMAC-SHA256 block is 32 bytes, just the key's
  // size, so a single round is enough. The label and both public keys go in before the counter,
  // and the receiver must use the same order to get the same key.
  const unsigned char one = 1;
  crypto_auth_hmacsha256_init(&h, prk, sizeof prk);
  crypto_auth_hmacsha256_update(&h, reinterpret_cast<const unsigned char*>(label.data()), label.size());
  crypto_auth_hmacsha256_update(&h, eph_pk, sizeof eph_pk);
  crypto_auth_hmacsha256_update(&h, device_x, sizeof device_x);
  crypto_auth_hmacsha256_update(&h, &one, 1);
  crypto_auth_hmacsha256_final(&h, key);
  unsigned char nonce[12];
  randombytes_buf(nonce, sizeof nonce);
  // Room for the link and the 16-byte tag: a link of 100 bytes gives 116, and an empty one still
  // gives 16.
  std::vector<unsigned char> sealed(link.size() + crypto_aead_aes256gcm_ABYTES);
  unsigned long long sealed_len = 0;
  crypto_aead_aes256gcm_encrypt(sealed.data(), &sealed_len, reinterpret_cast<const unsigned char*>(link.data()),
                                link.size(), aad->data(), aad->size(), nullptr, nonce, key);
  sealed.resize(sealed_len);
  return EncryptedLink{base64::encode(std::span<const std::uint8_t>(sealed)),
                       base64::encode(std::span<const std::uint8_t>(eph_pk, 32)),
                       base64::encode(std::span<const std::uint8_t>(nonce, 12))};
}

// envelope_json goes in unquoted, so it must already be valid JSON. The base64 fields hold no
// characters that need escaping, while bundle_id is quoted by json::quote.
std::string DeployChannel::deploy_frame(const std::string& bundle_id, const std::string& envelope_json,
                                        const EncryptedLink& link) {
  return fmt::format(
      R"({{"type":"BUNDLE_DEPLOY","bundle_id":{},"envelope":{},"encrypted_bundle_link_b64":"{}",)"
      R"("ephemeral_pubkey_b64":"{}","encryption_nonce_b64":"{}"}})",
      json::quote(bundle_id), envelope_json, link.encrypted_bundle_link_b64, link.ephemeral_pubkey_b64,
      link.encryption_nonce_b64);
}

}  // namespace quelvo::testing
