#pragma once
// A releases host on 127.0.0.1 for the updater's tests: the check endpoint
// answers what a test scripts (204, an update, a failure, a slow or a cut
// answer), artifacts are served by name, and a throwaway minisign key made by
// the real `minisign` program signs them.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/result.h"
#include "quelvo/testing/http_server.h"

namespace quelvo::testing {

// A key pair made with `minisign -G -W` in `dir`.
struct MinisignKeyPair {
  std::filesystem::path public_key_file;
  std::filesystem::path secret_key_file;
  std::string public_key_text;  // the public key file: comment line and key line
  std::string public_key_line;  // the base64 line alone
};
Result<MinisignKeyPair, std::string> make_minisign_key(const std::filesystem::path& dir);

// Signs `file` with `minisign -S` (prehashed, or legacy with `legacy`);
// answers the signature file's text.
Result<std::string, std::string> minisign_sign(const MinisignKeyPair& key, const std::filesystem::path& file,
                                               bool legacy = false, const std::string& trusted_comment = "");

// Whether `minisign -V` accepts `signature` for `file` under `key`.
Result<bool, std::string> minisign_verifies(const MinisignKeyPair& key, const std::filesystem::path& file,
                                            const std::string& signature);

class ReleasesHost {
 public:
  static Result<std::unique_ptr<ReleasesHost>, std::string> start();

  // The endpoint template the updater fills, on this host.
  std::string endpoint_template() const;
  std::string artifact_url(std::string_view name) const;
  // Served at /artifacts/<name> from then on (a reply of a test's own for a
  // cut or slow transfer).
  void publish(const std::string& name, std::string bytes);
  void publish(const std::string& name, Reply reply);
  // The next check answers, in order; without any: 204.
  void enqueue_check(Reply reply);
  // A 200 check answer naming `version`, the artifact's address and the signature text.
  static Reply update_answer(const std::string& version, const std::string& url, const std::string& signature);

  // The check requests received (targets with the filled path).
  std::vector<RecordedRequest> checks() const;
  std::vector<RecordedRequest> downloads() const;
  HttpServer& server() { return *server_; }

 private:
  struct State;
  ReleasesHost(std::unique_ptr<HttpServer> server, std::shared_ptr<State> state);
  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<State> state_;
};

}  // namespace quelvo::testing
