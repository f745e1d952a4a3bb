#pragma once
// A model hub on 127.0.0.1 for download tests: the resolve address
// /{repo}/resolve/{revision}/{filename} answers 302 to a download address on
// a second port (with x-linked-size), and the download address serves the
// file, honouring "Range: bytes=N-" with 206. Both ports also serve the
// download paths, so a relative Location works. Scripted replies per port
// are used first, in order, for the cases a test wants to show; a hook
// before them picks requests by path. The hook runs under the hub's lock:
// it must not call back into the hub.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quelvo/base/result.h"
#include "quelvo/testing/http_server.h"

namespace quelvo::testing {

struct HubHit {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::optional<std::string> range;
};

class ModelHub {
 public:
  static Result<std::unique_ptr<ModelHub>, std::string> start();

  // "http://127.0.0.1:<resolve port>": the value for QUELVO_MODEL_ENDPOINT.
  std::string endpoint() const;
  // The download path of a file ("/dl/{repo}/{revision}/{filename}") and its
  // absolute address on the download port.
  static std::string download_path(const std::string& repo, const std::string& revision, const std::string& filename);
  std::string download_url(const std::string& repo, const std::string& revision, const std::string& filename) const;

  void add_file(const std::string& repo, const std::string& revision, const std::string& filename,
                std::string content);

  // Asked first for every request on either port (before the scripted
  // replies); none lets the request through.
  using Hook = std::function<std::optional<Reply>(const HubHit& hit, bool resolve_port)>;
  void set_hook(Hook hook);

  void enqueue_resolve(Reply reply);
  void enqueue_download(Reply reply);

  std::vector<HubHit> resolve_hits() const;
  std::vector<HubHit> download_hits() const;

  // The servers stop first: their threads answer from the members below.
  ~ModelHub() {
    resolve_.reset();
    download_.reset();
  }

 private:
  ModelHub() = default;
  Reply answer(const RecordedRequest& r, bool resolve_port);

  std::unique_ptr<HttpServer> resolve_;
  std::unique_ptr<HttpServer> download_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;  // download path -> content; guarded by mu_
  Hook hook_;                                 // guarded by mu_
  std::deque<Reply> resolve_queue_;           // guarded by mu_
  std::deque<Reply> download_queue_;          // guarded by mu_
};

}  // namespace quelvo::testing
