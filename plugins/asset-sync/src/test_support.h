#pragma once
// Shared by this folder's tests: a temporary folder, small file helpers and
// signed bundles staged on disk.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "quelvo/asset_sync/asset_sync.h"
#include "quelvo/base/json.h"
#include "quelvo/records/envelope.h"
#include "quelvo/testing/envelope_signer.h"

// This test program's stand-ins for the system's file calls (in
// installer_test.cpp) tell a test, when it asks, of each call that succeeded.
namespace file_calls {
extern std::atomic<void (*)(int fd)> on_flush;            // fsync, fdatasync
extern std::atomic<void (*)(const char* path)> on_mkdir;  // mkdir
// rename, before the call (done = false) and after one that succeeded
extern std::atomic<void (*)(const char* from, const char* to, bool done)> on_rename;
}  // namespace file_calls

namespace quelvo::asset_sync::test {

namespace stdfs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "asset-sync-XXXXXX").native();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  const stdfs::path& path() const { return root_; }

 private:
  stdfs::path root_;
};

// A moment to kill at: the rename whose source and target paths end so,
// before the call or once it is done.
struct KillMoment {
  std::string from_suffix;
  std::string to_suffix;
  bool done = true;
};

namespace kill_detail {
inline KillMoment moment;
inline int told_fd = -1;
}  // namespace kill_detail

// In the child of killed_at: tells the parent, and holds still until killed.
[[noreturn]] inline void hold_for_kill() {
  const char reached = 'k';
  (void)!::write(kill_detail::told_fd, &reached, 1);
  for (;;) ::pause();  // until the SIGKILL
}

namespace kill_detail {
inline void hold_at_moment(const char* from, const char* to, bool done) {
  const std::string_view f(from), t(to);
  if (done != moment.done || !f.ends_with(moment.from_suffix) || !t.ends_with(moment.to_suffix)) return;
  hold_for_kill();
}
}  // namespace kill_detail

// Runs `work` in a child process that holds still at `moment` (or, without
// one, where `work` calls hold_for_kill()), where it is killed with SIGKILL,
// as the whole node is by a power cut or the OOM killer. True when the child
// reached that moment; false when it ended without.
inline bool killed_at(const std::optional<KillMoment>& moment, const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    kill_detail::told_fd = fds[1];
    if (moment) {
      kill_detail::moment = *moment;
      file_calls::on_rename = kill_detail::hold_at_moment;
    }
    work();
    const char finished = 'f';
    (void)!::write(fds[1], &finished, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  char what = 0;
  const bool reached = pid > 0 && ::read(fds[0], &what, 1) == 1 && what == 'k';
  ::close(fds[0]);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return reached;
}

inline void write(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// 2025-03-01T10:00:00Z
inline const Clock::WallTime kNow{std::chrono::seconds(1'740'823'200)};

// Signs envelopes for bundles and lays them out in a staging folder.
struct Bundles {
  testing::EnvelopeSigner signer = testing::EnvelopeSigner::throwaway();

  signed_payload::BundleVerificationKey key() const {
    signed_payload::BundleVerificationKey k{};
    std::copy(signer.public_key().begin(), signer.public_key().end(), k.begin());
    return k;
  }

  // The envelope text for `id` over `content`'s hash.
  std::string envelope_json(const stdfs::path& content, const std::string& id, const std::string& nonce,
                            std::string kind = "node_script", std::string caps_extra = "") const {
    testing::EnvelopeFields f;
    f.kind = std::move(kind);
    f.issued_at = kNow - std::chrono::seconds(60);
    f.expires_at = kNow + std::chrono::hours(1);
    f.nonce = nonce;
    auto hash = hash_bundle_content(content);
    f.payload_hash = "sha256:" + hash.value_or("");
    f.capabilities = json::parse(R"({"bundle_id":")" + id +
                                 R"(","destination":"node","version":"1.0.)" + nonce +
                                 R"(","bundle_size_max":1000000)" + caps_extra + "}")
                         .value();
    return signer.envelope_json(f);
  }

  // The staged bundle for `id` over the files already in `content`.
  StagedBundle staged(const stdfs::path& content, const std::string& id, const std::string& nonce,
                      std::string kind = "node_script", std::string caps_extra = "") const {
    StagedBundle s;
    s.envelope = records::read_signed_envelope(envelope_json(content, id, nonce, std::move(kind), std::move(caps_extra)))
                     .value();
    s.content_dir = content;
    s.bundle_id = nonce;
    s.content_hash = "sha256:" + hash_bundle_content(content).value();
    return s;
  }

  // <staging>/<folder> with content/index.js holding `script`.
  stdfs::path stage(const stdfs::path& staging, const std::string& folder, const std::string& id,
                    const std::string& nonce, std::string script = "console.log('hi');\n") const {
    const stdfs::path dir = staging / folder;
    write(dir / "content" / "index.js", script);
    write(dir / "envelope.json", envelope_json(dir / "content", id, nonce));
    return dir;
  }
};

}  // namespace quelvo::asset_sync::test
