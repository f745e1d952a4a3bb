/*
 * Plays a release server for updater tests, with real minisign signatures. The minisign program
 * makes keys, signs files and checks signatures, passing everything through files on disk. The
 * host answers update checks from a queue and artifact downloads from a map by name, and records
 * both kinds of request. Its HTTP handler and its public methods share one State under a mutex.
 */
#include "quelvo/testing/releases_host.h"

#include <quelvo/base/json.h>
#include <quelvo/platform/process/spawn.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace quelvo::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMinisign = "/usr/bin/minisign";

// Gives the exit code, with an error only when minisign could not be started or waited for. An end
// other than a normal exit gives 128 plus the status value, so 9 becomes 137 and is not taken for
// success.
Result<int, std::string> run(std::vector<std::string> argv) {
  platform::process::SpawnRequest req;
  req.exe = kMinisign;
  req.argv = std::move(argv);
  req.argv.insert(req.argv.begin(), kMinisign);
  req.env = platform::process::current_environment();
  auto child = platform::process::spawn(req);
  if (!child) return fail("minisign did not start: " + child.error().message());
  auto status = child->wait();
  if (!status) return fail("minisign: " + status.error().message());
  return status->kind == platform::process::ExitStatus::Kind::exited ? status->value : 128 + status->value;
}

// A file that cannot be opened reads as empty text.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

Result<MinisignKeyPair, std::string> make_minisign_key(const fs::path& dir) {
  std::error_code ec;
  // The error code is not looked at here; a missing directory shows up as minisign failing to
  // write its keys.
  fs::create_directories(dir, ec);
  MinisignKeyPair k{dir / "minisign.pub", dir / "minisign.key", {}, {}};
  // -W makes a key without a password, so signing later does not stop at a prompt, and -f replaces
  // keys left from an earlier run.
  auto rc = run({"-G", "-f", "-W", "-p", k.public_key_file.string(), "-s", k.secret_key_file.string()});
  if (!rc) return fail(rc.error());
  if (*rc != 0) return fail("minisign -G failed with " + std::to_string(*rc));
  k.public_key_text = read_all(k.public_key_file);
  auto nl = k.public_key_text.find('\n');
  if (nl == std::string::npos) return fail(std::string("minisign wrote no key line"));
  // The file starts with a comment line; the key is what follows it, without the line end.
  k.public_key_line = k.public_key_text.substr(nl + 1);
  while (!k.public_key_line.empty() && (k.public_key_line.back() == '\n' || k.public_key_line.back() == '\r'))
    k.public_key_line.pop_back();
  return k;
}

Result<std::string, std::string> minisign_sign(const MinisignKeyPair& key, const fs::path& file, bool legacy,
                                               const std::string& trusted_comment) {
  const fs::path sig = file.string() + ".minisig";
  std::vector<std::string> argv{"-S", "-s", key.secret_key_file.string(), "-m", file.string(), "-x", sig.string()};
  // Goes right after -S; the other arguments keep their order.
  if (legacy) argv.insert(argv.begin() + 1, "-l");
  if (!trusted_comment.empty()) {
    argv.push_back("-t");
    argv.push_back(trusted_comment);
  }
  auto rc = run(argv);
  if (!rc) return fail(rc.error());
  if (*rc != 0) return fail("minisign -S failed with " + std::to_string(*rc));
  return read_all(sig);
}

Result<bool, std::string> minisign_verifies(const MinisignKeyPair& key, const fs::path& file,
                                            const std::string& signature) {
  // A name of its own, so app.zip.minisig beside the file is not overwritten. Checks of the same
  // file must not overlap, as they would share this one.
  const fs::path sig = file.string() + ".check.minisig";
  {
    // The block closes the stream, so the signature is fully written before minisign reads it.
    std::ofstream out(sig, std::ios::binary | std::ios::trunc);
    out << signature;
  }
  auto rc = run({"-V", "-q", "-p", key.public_key_file.string(), "-m", file.string(), "-x", sig.string()});
  std::error_code ec;
  // Removed before the result is looked at, so an early return leaves nothing behind.
  fs::remove(sig, ec);
  if (!rc) return fail(rc.error());
  return *rc == 0;
}

// Owned jointly by the host and the server's handler, so a request still being answered cannot
// outlive it.
struct ReleasesHost::State {
  mutable std::mutex mu;
  std::deque<Reply> checks;           // guarded by mu
  std::map<std::string, Reply> files;  // guarded by mu
  std::vector<RecordedRequest> seen_checks, seen_downloads;  // guarded by mu
};

ReleasesHost::ReleasesHost(std::unique_ptr<HttpServer> server, std::shared_ptr<State> state)
    : server_(std::move(server)), state_(std::move(state)) {}

Result<std::unique_ptr<ReleasesHost>, std::string> ReleasesHost::start() {
  auto state = std::make_shared<State>();
  auto server = HttpServer::start([state](const RecordedRequest& r) -> Reply {
    std::lock_guard lock(state->mu);
    if (r.target.starts_with("/artifacts/")) {
      // Recorded before the lookup, so downloads of unknown names are listed too.
      state->seen_downloads.push_back(r);
      // 11 is the length of "/artifacts/". The reply is copied from the map, so an artifact can be
      // fetched again and again.
      auto it = state->files.find(r.target.substr(11));
      if (it == state->files.end()) return Reply{404, {}, {}, "no such artifact"};
      return it->second;
    }
    if (r.target.starts_with("/desktop/")) {
      state->seen_checks.push_back(r);
      // With nothing queued the answer is 204, meaning no update; a queued reply is used up by one
      // check.
      if (state->checks.empty()) return Reply{204};
      Reply next = std::move(state->checks.front());
      state->checks.pop_front();
      return next;
    }
    return Reply{404};
  });
  if (!server) return fail(server.error());
  return std::unique_ptr<ReleasesHost>(new ReleasesHost(std::move(*server), std::move(state)));
}

std::string ReleasesHost::endpoint_template() const {
  // The double braces go out literally, for the updater to fill in. The handler matches only the
  // /desktop/ prefix, so it accepts whatever values are put there.
  return server_->url("/desktop/{{target}}/{{arch}}/{{current_version}}");
}

std::string ReleasesHost::artifact_url(std::string_view name) const {
  return server_->url("/artifacts/" + std::string(name));
}

void ReleasesHost::publish(const std::string& name, std::string bytes) {
  Reply r;
  r.headers = {{"Content-Type", "application/zip"}};
  r.body = std::move(bytes);
  r.piece_size = 1 << 16;
  // The other overload takes the lock; holding it here as well would deadlock on the plain mutex.
  publish(name, std::move(r));
}

void ReleasesHost::publish(const std::string& name, Reply reply) {
  std::lock_guard lock(state_->mu);
  // Publishing a name again replaces its reply.
  state_->files[name] = std::move(reply);
}

void ReleasesHost::enqueue_check(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->checks.push_back(std::move(reply));
}

Reply ReleasesHost::update_answer(const std::string& version, const std::string& url, const std::string& signature) {
  Reply r;
  r.headers = {{"Content-Type", "application/json"}};
  // Quoting each value as JSON keeps the body valid when a signature spans several lines.
  r.body = "{\"version\":" + json::quote(version) + ",\"url\":" + json::quote(url) +
           ",\"signature\":" + json::quote(signature) + "}";
  return r;
}

std::vector<RecordedRequest> ReleasesHost::checks() const {
  // A copy made under the lock, since server threads may be appending meanwhile.
  std::lock_guard lock(state_->mu);
  return state_->seen_checks;
}

std::vector<RecordedRequest> ReleasesHost::downloads() const {
  std::lock_guard lock(state_->mu);
  return state_->seen_downloads;
}

}  // namespace quelvo::testing
