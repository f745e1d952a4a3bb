#pragma once
// A stand-in for the deployment backend's deploy channel: a websocket
// server on 127.0.0.1 at /node/ws. Each accepted connection follows the next
// scripted Connection (default: upgrade, a 32-byte challenge, then read until
// the node goes). It checks AUTH_RESPONSE against the device's Ed25519 key
// and records every upgrade request and every text frame, in order. Bundle
// links are encrypted to the device the way the backend does it (libsodium).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quelvo/base/http.h"
#include "quelvo/base/result.h"
#include "quelvo/testing/http_server.h"

namespace quelvo::testing {

struct UpgradeRecord {
  std::string target;  // path and query
  http::Headers headers;
  std::size_t connection = 0;
};

struct FrameRecord {
  std::string text;
  std::size_t connection = 0;
};

// One connection as a script sees it; every call answers false once the
// connection is gone.
class ChannelPeer {
 public:
  virtual ~ChannelPeer() = default;
  virtual bool send_text(const std::string& text) = 0;
  virtual bool send_binary(const std::string& bytes) = 0;
  virtual bool ping(const std::string& payload) = 0;
  virtual bool close() = 0;
  // Sends AUTH_CHALLENGE with `nonce_bytes` random bytes and waits for the
  // answer; true when it verifies with the device key for the device id.
  virtual bool challenge(std::size_t nonce_bytes = 32) = 0;
  // The next text frame (recorded), waiting at most `limit`.
  virtual std::optional<std::string> next_text(std::chrono::milliseconds limit) = 0;
  // Reads (recording) until the node closes or the stand-in stops.
  virtual void serve_until_closed() = 0;
  // Holds the connection open without reading, until the stand-in stops or `limit` passes.
  virtual void stay_silent(std::chrono::milliseconds limit) = 0;
  virtual std::size_t index() const = 0;
};

struct ChannelScript {
  int status = 101;       // anything else refuses the upgrade with that status
  std::string location;   // with a 3xx
  std::function<void(ChannelPeer&)> run;  // empty: challenge, then serve_until_closed
};

struct EncryptedLink {
  std::string encrypted_bundle_link_b64;
  std::string ephemeral_pubkey_b64;
  std::string encryption_nonce_b64;
};

class DeployChannel {
 public:
  // `port` 0: one the system picks.
  static Result<std::unique_ptr<DeployChannel>, std::string> start(std::vector<std::uint8_t> device_public_key,
                                                                   std::string device_id, std::uint16_t port = 0);
  // The same over TLS, with a throwaway self-signed certificate for
  // `host_names` (names or addresses; still on 127.0.0.1).
  static Result<std::unique_ptr<DeployChannel>, std::string> start_tls(std::vector<std::uint8_t> device_public_key,
                                                                       std::string device_id,
                                                                       std::vector<std::string> host_names,
                                                                       std::uint16_t port = 0);
  ~DeployChannel();

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>/node/ws", or "wss://<first host name>:<port>/node/ws".
  std::string ws_url() const;
  // The TLS certificate in PEM, for a client to trust; empty for ws.
  const std::string& certificate_pem() const;

  // Used by the connections to come, in order; then the default.
  void enqueue(ChannelScript script);
  // The default from now on, in place of challenge-then-serve.
  void set_default(ChannelScript script);
  // Answers the requests that are no websocket upgrade on the channel's
  // port, as a backend does that serves its routes beside /node/ws; without
  // it such a request is refused like an upgrade. (Only status, headers and
  // body of the Reply are used.)
  void answer_requests(std::function<Reply(const RecordedRequest&)> handler);
  // The device the challenge checks and links are sealed for, from now on
  // (a network that learns it from the device's registration).
  void set_device(std::vector<std::uint8_t> device_public_key, std::string device_id);

  std::vector<UpgradeRecord> upgrades() const;
  std::vector<FrameRecord> frames() const;
  std::size_t verified_responses() const;
  bool wait_for_verified(std::size_t n, std::chrono::milliseconds limit) const;
  // Waits (at most `limit`) until `n` frames are recorded; answers them.
  std::vector<FrameRecord> wait_for_frames(std::size_t n, std::chrono::milliseconds limit) const;
  // Waits until `n` connections have been accepted.
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds limit) const;

  // Whether this machine can encrypt links (AES-GCM needs AES-NI in libsodium).
  static bool can_encrypt();
  // `link` sealed for the device of this stand-in, with `bundle_id`'s 16 bytes as additional data.
  Result<EncryptedLink, std::string> encrypt_link(const std::string& bundle_id, const std::string& link) const;
  static Result<EncryptedLink, std::string> encrypt_link_for(const std::vector<std::uint8_t>& device_public_key,
                                                             const std::string& bundle_id, const std::string& link);
  // A BUNDLE_DEPLOY frame.
  static std::string deploy_frame(const std::string& bundle_id, const std::string& envelope_json,
                                  const EncryptedLink& link);

  struct State;

 private:
  explicit DeployChannel(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quelvo::testing
