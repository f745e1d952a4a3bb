#pragma once
// A stand-in for the network's storage gateway on 127.0.0.1: it serves units
// under "/i/units/<cid>" (ranges, etag, digest header), takes uploads under
// "/i/sink/<cid>" (whole or resumed, with the "bytes */<total>" probe), takes
// replica-event pushes at "/i/holders/events" (200, read them from requests()), checks
// the bearer, and records every request. Faults are scripted: cut bodies,
// ignored ranges, broken uploads, and any reply queued with enqueue().

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/result.h"
#include <chrono>

#include "quelvo/testing/http_server.h"

namespace quelvo::testing {

struct GatewayUnit {
  std::string bytes{};
  bool honour_range = true;             // false: a ranged GET gets 200 and the whole unit
  std::optional<std::string> etag{};    // the etag header's value; none: "\"<cid>\""
  bool send_etag = true;
  std::optional<std::string> digest{};  // the x-quelvo-digest header's value, when set
  bool chunked = false;                 // no Content-Length, chunked body
  std::size_t piece_size = 0;           // body pieces; 0: one piece
  std::chrono::milliseconds delay_between_pieces{0};  // a gateway that trickles
};

class StorageGateway {
 public:
  // Requests must carry "Authorization: Bearer <token>"; others get 401.
  static Result<std::unique_ptr<StorageGateway>, std::string> start(std::string token = "gateway-token");
  ~StorageGateway();

  // "http://127.0.0.1:<port>".
  std::string base_url() const;
  const std::string& token() const { return token_; }

  void put_unit(const std::string& cid, GatewayUnit unit);
  // The next `times` unit answers end after `after_bytes` body bytes.
  void cut_downloads(std::size_t after_bytes, std::size_t times);

  // What the sink holds for a CID, and whether it holds all of it.
  std::optional<std::string> sink_bytes(const std::string& cid) const;
  bool sink_complete(const std::string& cid) const;
  // Lets the sink start with a prefix of a unit of `total` bytes.
  void hold_in_sink(const std::string& cid, std::string prefix, std::uint64_t total);
  // The next `times` data requests keep only their first `keep` bytes and answer 503.
  void break_uploads(std::size_t keep, std::size_t times);

  // Answered before the gateway's own rules, in order.
  void enqueue(Reply reply);
  std::vector<RecordedRequest> requests() const;
  HttpServer& server() { return *server_; }

 private:
  struct Sink {
    std::string bytes;
    std::uint64_t total = 0;
  };
  explicit StorageGateway(std::string token);
  Reply handle(const RecordedRequest& request);
  Reply download(const RecordedRequest& request, const std::string& cid);
  Reply upload(const RecordedRequest& request, const std::string& cid);

  std::string token_;
  std::unique_ptr<HttpServer> server_;
  mutable std::mutex mu_;
  std::map<std::string, GatewayUnit> units_;  // guarded by mu_
  std::map<std::string, Sink> sink_;          // guarded by mu_
  std::size_t cut_bytes_ = 0;                 // guarded by mu_
  std::size_t cuts_left_ = 0;                 // guarded by mu_
  std::size_t break_keep_ = 0;                // guarded by mu_
  std::size_t breaks_left_ = 0;               // guarded by mu_
};

}  // namespace quelvo::testing
