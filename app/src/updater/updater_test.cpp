#include "updater/updater.h"
#include "updater/install.h"

#include <quelvo/base/disk_space.h>

#include <quelvo/base/log.h>
#include <quelvo/testing/releases_host.h>
#include <quelvo/testing/zip_writer.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>

namespace quelvo::app::updater {
namespace {

namespace fs = std::filesystem;
using testing::ReleasesHost;
using testing::Reply;
using testing::ZipWriter;

// Several tests spell this version out as "2.1.8" in expected paths, dialogs and folder lists, and
// offer 2.1.7 as the older one and 2.2.0 as the newer, so a change here has to be carried to those
// literals too.
constexpr const char* kRunning = "2.1.8";

// The process id keeps two test processes apart, but within one process the name alone decides:
// asking twice for the same name wipes the first folder. Each fixture alive at the same time needs
// its own name.
fs::path fresh_dir(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("quelvo-updater-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string, so a missing program shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A version's install folder as an artifact: the program and a resource.
std::string install_folder_zip(const std::string& version) {
  ZipWriter::Options exe;
  // Octal Unix mode as a zip entry carries it: 0100000 marks a regular file and 0755 gives the
  // owner rwx. The cycle test later checks that the execute bit survived the unpack.
  exe.unix_mode = 0100755;
  ZipWriter::Options plain;
  plain.unix_mode = 0100644;
  // The version is written into the program's text, so reading the installed file back tells which
  // artifact was unpacked.
  return ZipWriter()
      .add("quelvo-app-ui", "#!/bin/sh\necho " + version + "\n", exe)
      .add_dir("icons/")
      .add("icons/32x32.png", "png of " + version, plain)
      .finish();
}

// An install root whose current version is the running one.
fs::path install_root(const fs::path& under) {
  const auto root = under / "install";
  write_file(root / "versions" / kRunning / "quelvo-app-ui", "old");
  fs::permissions(root / "versions" / kRunning / "quelvo-app-ui", fs::perms::owner_all);
  // The link target is relative, versions/2.1.8, and resolves from the install root. Tests compare
  // read_symlink with that same relative path, so an absolute target here would break them.
  fs::create_directory_symlink(fs::path("versions") / kRunning, root / "current");
  return root;
}

struct Keys {
  testing::MinisignKeyPair ours, foreign;
};

// The key pairs are made once, on first use, and shared by the tests of the process. The public
// half of ours goes into each Rig's settings; foreign signs artifacts that are well formed but
// must be rejected.
const Keys& keys() {
  static const Keys k = [] {
    auto dir = fresh_dir("keys");
    return Keys{testing::make_minisign_key(dir / "ours").value(), testing::make_minisign_key(dir / "foreign").value()};
  }();
  return k;
}

// What the cycle did outside the plug-in.
struct Seen {
  // The values passed to the drain flag, in order: {true, false} means it was raised and lowered
  // again after a failed install, {true} that it stayed up after a successful one, and empty that
  // the cycle ended before pausing anything.
  std::vector<bool> drain;
  int halts = 0;
  Clock::Duration slept{0};
  std::vector<std::string> dialogs, notices;
  int restarts = 0;
};

// The closures made in make() hold this object's address, so a Rig has to stay where it was built
// for as long as its state is in use.
struct Rig {
  fs::path dir;
  std::unique_ptr<ReleasesHost> host = ReleasesHost::start().value();
  ManualClock clock;
  Seen seen;
  UpdaterSettings settings;
  std::vector<std::string> running_hosts;
  std::unique_ptr<UpdaterState> state;

  // install_root is left unset on purpose: a cycle that reaches the install without it fails as a
  // copy the updater did not install. Cases that should get further set it themselves. The
  // loopback setting is needed because the test host serves plain http, as the case that turns it
  // off shows.
  explicit Rig(const std::string& name) : dir(fresh_dir(name)) {
    settings.endpoint = host->endpoint_template();
    settings.public_key = keys().ours.public_key_text;
    settings.running_version = kRunning;
    settings.download_dir = dir / "updates";
    settings.allow_loopback_http = true;
    settings.check_timeout = std::chrono::milliseconds(2000);
  }

  // start_thread is left empty, and calling an empty std::function throws, so this fixture suits
  // direct calls of updater_cycle and not the manual check or start_updater. A second call
  // destroys the earlier state and leaves references to it dangling.
  UpdaterState& make() {
    UpdaterDeps d;
    // The settings are read when the cycle builds its plug-in, not here, so a change made after
    // make() but before the cycle still counts.
    d.build = [this] { return build_release_updater(settings); };
    d.set_update_draining = [this](bool on) { seen.drain.push_back(on); };
    d.list_running_scripts = [this]() -> Result<std::vector<std::string>, std::string> { return running_hosts; };
    d.halt_all_hosts = [this] { ++seen.halts; };
    d.show_dialog = [this](const std::string& title, const std::string& m) { seen.dialogs.push_back(title + ": " + m); };
    d.show_notice = [this](const std::string& title, const std::string& b) { seen.notices.push_back(title + ": " + b); };
    d.restart = [this] { ++seen.restarts; };
    d.clock = &clock;
    d.running_version = kRunning;
    state = std::make_unique<UpdaterState>(std::move(d));
    return *state;
  }

  // Publishes `zip` signed by `key` and scripts the check to offer it.
  void offer(const std::string& version, const std::string& zip, const testing::MinisignKeyPair& key,
             bool legacy = false) {
    // For 2.2.0 the trusted comment becomes two tab-separated fields, timestamp:1 and
    // file:quelvo-2.2.0.zip. The version inside the file name is what ties the signature to the
    // offered version.
    offer_signed(version, zip, key, legacy, "timestamp:1\tfile:quelvo-" + version + ".zip");
  }
  // The same with a trusted comment of the test's own (empty: minisign's
  // default, which names the signed file artifact-<version>.zip).
  void offer_signed(const std::string& version, const std::string& zip, const testing::MinisignKeyPair& key,
                    bool legacy, const std::string& comment, const std::string& signed_as = "") {
    // signed_as changes only the name of the file that gets signed. With version 2.3.0, signed_as
    // 2.2.0 and an empty comment, the signature names artifact-2.2.0.zip while the host offers
    // 2.3.0.
    const auto file = dir / ("artifact-" + (signed_as.empty() ? version : signed_as) + ".zip");
    write_file(file, zip);
    // The signature covers the file on disk, and the same bytes are then published. A case may
    // publish something else under the same name afterwards; the signature already queued in the
    // check's answer does not change with it.
    const auto sig = testing::minisign_sign(key, file, legacy, comment).value();
    host->publish(version + ".zip", zip);
    // Publishing alone offers nothing: the cycle learns of the version only from this queued
    // answer. A Rig with no queued answer gets a 204 and ends as UpToDate.
    host->enqueue_check(ReleasesHost::update_answer(version, host->artifact_url(version + ".zip"), sig));
  }
};

// Serves `bytes` a byte every 400 ms, announcing its length or not: a host
// that trickles, far below a floor of 1000 bytes a second.
Reply trickle(const std::string& bytes, bool announced) {
  Reply r;
  r.body = bytes;
  r.chunked = !announced;
  r.piece_size = 1;
  r.delay_between_pieces = std::chrono::milliseconds(400);
  return r;
}

TEST(UpdaterCycle, OutcomesAgainstTheReleasesHost) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    UpdateOutcome outcome;
    std::vector<bool> drain;  // what reached the drain flag, in order
    int halts;
    const char* logged;  // a line the cycle must have written
  };
  const std::string good = install_folder_zip("2.2.0");
  const std::vector<Case> cases = {
      {"no update (204)", [](Rig&) {}, UpdateOutcome::UpToDate, {}, 0, nullptr},
      {"same version offered",
       [&](Rig& r) { r.offer(kRunning, good, keys().ours); }, UpdateOutcome::UpToDate, {}, 0, nullptr},
      {"older version offered",
       [&](Rig& r) { r.offer("2.1.7", good, keys().ours); }, UpdateOutcome::UpToDate, {}, 0, nullptr},
      {"check answers 500", [](Rig& r) { r.host->enqueue_check(Reply{500}); }, UpdateOutcome::CheckFailed, {}, 0,
       "updater: check did not complete: the releases host answered 500"},
      {"check body cut short",
       [](Rig& r) {
         Reply cut = ReleasesHost::update_answer("9.0.0", "https://x.example/a.zip", "sig");
         cut.cut_after = 10;
         r.host->enqueue_check(cut);
       },
       UpdateOutcome::CheckFailed, {}, 0, "updater: check did not complete:"},
      {"check slower than its time-out",
       [](Rig& r) {
         r.settings.check_timeout = std::chrono::milliseconds(200);
         Reply slow{204};
         slow.delay_before_head = std::chrono::milliseconds(3000);
         r.host->enqueue_check(slow);
       },
       UpdateOutcome::CheckFailed, {}, 0, "updater: check did not complete: timeout"},
      {"a build without a key", [](Rig& r) { r.settings.public_key.clear(); }, UpdateOutcome::CheckFailed, {}, 0,
       "updater: could not build the updater: no updater public key is configured in this build"},
      {"artifact damaged after signing",
       [&](Rig& r) {
         r.offer("2.2.0", good, keys().ours);
         std::string damaged = good;
         damaged[damaged.size() / 2] ^= 0x01;
         r.host->publish("2.2.0.zip", damaged);
       },
       UpdateOutcome::SignatureRejected, {}, 0, "updater: SIGNATURE REJECTED for 2.2.0"},
      {"signed by another key", [&](Rig& r) { r.offer("2.2.0", good, keys().foreign); },
       UpdateOutcome::SignatureRejected, {}, 0, "updater: SIGNATURE REJECTED for 2.2.0"},
      {"malformed signature",
       [&](Rig& r) {
         r.host->publish("2.2.0.zip", good);
         r.host->enqueue_check(ReleasesHost::update_answer("2.2.0", r.host->artifact_url("2.2.0.zip"),
                                                           "untrusted comment: x\nnot base64\n"));
       },
       UpdateOutcome::SignatureRejected, {}, 0, "the signature does not read"},
      {"download cut short",
       [&](Rig& r) {
         r.offer("2.2.0", good, keys().ours);
         Reply cut;
         cut.body = good;
         cut.cut_after = good.size() / 2;
         r.host->publish("2.2.0.zip", cut);
       },
       UpdateOutcome::DownloadFailed, {}, 0, "updater: download failed for 2.2.0:"},
      {"artifact announced over the download cap",
       [&](Rig& r) {
         r.offer("2.2.0", good, keys().ours);
         r.settings.install_root = install_root(r.dir);
         r.settings.max_download_bytes = good.size() - 1;
       },
       UpdateOutcome::DownloadFailed, {}, 0, "over the download cap of "},
      {"artifact exactly at the download cap",
       [&](Rig& r) {
         r.offer("2.2.0", good, keys().ours);
         r.settings.install_root = install_root(r.dir);
         r.settings.max_download_bytes = good.size();
       },
       UpdateOutcome::Installed, {true}, 1, nullptr},
      {"artifact without a length that grows past the cap",
       [&](Rig& r) {
         r.offer("2.2.0", good, keys().ours);
         r.settings.install_root = install_root(r.dir);
         r.settings.max_download_bytes = good.size() / 2;
         Reply endless;
         endless.chunked = true;
         endless.body = good;
         endless.piece_size = 4096;
         r.host->publish("2.2.0.zip", endless);
       },
       UpdateOutcome::DownloadFailed, {}, 0, "the artifact passed the download cap of "},
      {"artifact missing on the host",
       [&](Rig& r) {
         r.offer("2.2.0", good, keys().ours);
         r.host->publish("2.2.0.zip", Reply{404});
       },
       UpdateOutcome::DownloadFailed, {}, 0, "the releases host answered 404 for the artifact"},
      {"redirect to plain http off this machine",
       [&](Rig& r) {
         r.offer("2.2.0", good, keys().ours);
         r.host->publish("2.2.0.zip", Reply{302, {}, {{"Location", "http://releases.quelvo.example/2.2.0.zip"}}});
       },
       UpdateOutcome::DownloadFailed, {}, 0,
       "the artifact's address is not https: http://releases.quelvo.example/2.2.0.zip"},
      {"redirect followed to the artifact",
       [&](Rig& r) {
         r.offer("2.2.0", good, keys().ours);
         r.host->publish("moved.zip", good);
         r.host->publish("2.2.0.zip", Reply{302, {}, {{"Location", r.host->artifact_url("moved.zip")}}});
         r.settings.install_root = install_root(r.dir);
       },
       UpdateOutcome::Installed, {true}, 1, nullptr},
      {"relative redirect followed to the artifact",
       [&](Rig& r) {
         r.offer("2.2.0", good, keys().ours);
         r.host->publish("moved.zip", good);
         r.host->publish("2.2.0.zip", Reply{302, {}, {{"Location", "moved.zip"}}});
         r.settings.install_root = install_root(r.dir);
       },
       UpdateOutcome::Installed, {true}, 1, nullptr},
      {"redirect to an absolute path on the same host",
       [&](Rig& r) {
         r.offer("2.2.0", good, keys().ours);
         r.host->publish("moved.zip", good);
         r.host->publish("2.2.0.zip", Reply{301, {}, {{"Location", "/artifacts/moved.zip"}}});
         r.settings.install_root = install_root(r.dir);
       },
       UpdateOutcome::Installed, {true}, 1, nullptr},
      {"a host that trickles a download of announced length",
       [&](Rig& r) {
         r.offer("2.2.0", good, keys().ours);
         r.settings.install_root = install_root(r.dir);
         r.settings.download_rate_floor = {1000, std::chrono::seconds(1)};
         r.host->publish("2.2.0.zip", trickle(good, true));
       },
       UpdateOutcome::DownloadFailed, {}, 0,
       "updater: download failed for 2.2.0: too_slow: fewer than 1000 bytes a second moved over 1 s"},
      {"a host that trickles a download of no announced length",
       [&](Rig& r) {
         r.offer("2.2.0", good, keys().ours);
         r.settings.install_root = install_root(r.dir);
         r.settings.download_rate_floor = {1000, std::chrono::seconds(1)};
         r.host->publish("2.2.0.zip", trickle(good, false));
       },
       UpdateOutcome::DownloadFailed, {}, 0,
       "updater: download failed for 2.2.0: too_slow: fewer than 1000 bytes a second moved over 1 s"},
      {"a host that announces nearly 2 GiB and trickles",
       [&](Rig& r) {
         r.offer("2.2.0", good, keys().ours);
         r.settings.install_root = install_root(r.dir);
         r.settings.download_rate_floor = {1000, std::chrono::seconds(1)};
         Reply huge = trickle(good, true);
         huge.headers = {{"Content-Length", "2000000000"}};
         r.host->publish("2.2.0.zip", huge);
       },
       UpdateOutcome::DownloadFailed, {}, 0,
       "updater: download failed for 2.2.0: too_slow: fewer than 1000 bytes a second moved over 1 s"},
      {"an older signed release offered under a higher version",
       [&](Rig& r) {
         r.offer_signed("99.0.0", good, keys().ours, false, "timestamp:1\tfile:quelvo-2.2.0.zip");
         r.settings.install_root = install_root(r.dir);
       },
       UpdateOutcome::SignatureRejected, {}, 0,
       "updater: SIGNATURE REJECTED for 99.0.0 — the artifact does not verify against the pinned key and has been "
       "discarded unexecuted: the signature's trusted comment names file:quelvo-2.2.0.zip, not the offered version 99.0.0"},
      {"minisign's own comment, naming the signed file, under another version",
       [&](Rig& r) {
         r.offer_signed("2.3.0", good, keys().ours, false, "", "2.2.0");
         r.settings.install_root = install_root(r.dir);
       },
       UpdateOutcome::SignatureRejected, {}, 0, "names file:artifact-2.2.0.zip, not the offered version 2.3.0"},
      {"a comment's version field that disagrees",
       [&](Rig& r) {
         r.offer_signed("2.3.0", good, keys().ours, true, "timestamp:1\tversion:2.2.0\tfile:quelvo.zip");
         r.settings.install_root = install_root(r.dir);
       },
       UpdateOutcome::SignatureRejected, {}, 0, "names version:2.2.0, not the offered version 2.3.0"},
      {"minisign's own comment, naming the signed file",
       [&](Rig& r) {
         r.offer_signed("2.2.0", good, keys().ours, false, "");
         r.settings.install_root = install_root(r.dir);
       },
       UpdateOutcome::Installed, {true}, 1, nullptr},
      {"a release candidate's file offered as its release",
       [&](Rig& r) {
         r.offer_signed("2.2.0", good, keys().ours, false, "timestamp:1\tfile:quelvo-2.2.0-rc1.zip");
         r.settings.install_root = install_root(r.dir);
       },
       UpdateOutcome::SignatureRejected, {}, 0,
       "names file:quelvo-2.2.0-rc1.zip (names 2.2.0 with a pre-release or build part), not the offered version 2.2.0"},
      {"a build of a release offered as the release",
       [&](Rig& r) {
         r.offer_signed("2.2.0", good, keys().ours, false, "timestamp:1\tfile:dist/quelvo-2.2.0+7.zip");
         r.settings.install_root = install_root(r.dir);
       },
       UpdateOutcome::SignatureRejected, {}, 0, "(names 2.2.0 with a pre-release or build part), not the offered"},
      {"a file name whose version does not read",
       [&](Rig& r) {
         r.offer_signed("99.0.0", good, keys().ours, false, "timestamp:1\tfile:quelvo-02.2.0.zip");
         r.settings.install_root = install_root(r.dir);
       },
       UpdateOutcome::SignatureRejected, {}, 0,
       "names file:quelvo-02.2.0.zip (names a version that does not read: 02.2.0), not the offered version 99.0.0"},
      {"a comment that names no version binds nothing",
       [&](Rig& r) {
         r.offer_signed("2.2.0", good, keys().ours, false, "timestamp:1\tfile:quelvo-desktop_x86_64.zip");
         r.settings.install_root = install_root(r.dir);
       },
       UpdateOutcome::Installed, {true}, 1, nullptr},
      {"plain http outside the tests",
       [&](Rig& r) {
         r.offer("2.2.0", good, keys().ours);
         r.settings.allow_loopback_http = false;
       },
       UpdateOutcome::CheckFailed, {}, 0, "the update endpoint is not https"},
      {"good artifact, prehashed", [&](Rig& r) {
         r.offer("2.2.0", good, keys().ours);
         r.settings.install_root = install_root(r.dir);
       },
       UpdateOutcome::Installed, {true}, 1, "updater: no host is running — nothing to drain, installing now"},
      {"good artifact, legacy signature", [&](Rig& r) {
         r.offer("2.2.0", good, keys().ours, true);
         r.settings.install_root = install_root(r.dir);
       },
       UpdateOutcome::Installed, {true}, 1, nullptr},
      {"this copy was not installed by the updater", [&](Rig& r) { r.offer("2.2.0", good, keys().ours); },
       UpdateOutcome::InstallFailed, {true, false}, 1, "was not installed by the updater"},
      {"install root that cannot take the version",
       [&](Rig& r) {
         r.offer("2.2.0", good, keys().ours);
         const auto root = install_root(r.dir);
         r.settings.install_root = root;
         // A file where the versions folder should be: the unpack has nowhere to go.
         fs::rename(root / "versions", root / "elsewhere");
         write_file(root / "versions", "not a folder");
       },
       UpdateOutcome::InstallFailed, {true, false}, 1, "updater: install failed for 2.2.0; staying on the current shell:"},
      {"artifact that climbs out of its folder",
       [&](Rig& r) {
         ZipWriter::Options exe;
         exe.unix_mode = 0100755;
         r.offer("2.2.0", ZipWriter().add("quelvo-app-ui", "x", exe).add("../escaped", "x").finish(), keys().ours);
         r.settings.install_root = install_root(r.dir);
       },
       UpdateOutcome::InstallFailed, {true, false}, 1, "names a path outside its folder: ../escaped"},
      {"artifact holding a link",
       [&](Rig& r) {
         ZipWriter::Options exe, link;
         exe.unix_mode = 0100755;
         link.unix_mode = 0120777;
         r.offer("2.2.0", ZipWriter().add("quelvo-app-ui", "x", exe).add("lib", "/etc", link).finish(), keys().ours);
         r.settings.install_root = install_root(r.dir);
       },
       UpdateOutcome::InstallFailed, {true, false}, 1, "holds a link or device: lib"},
  };
  const log::Level was = log::threshold();
  log::set_threshold(log::Level::debug);  // the check's failure is a debug line
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig("cycle" + std::to_string(n++));
    c.arrange(rig);
    auto& st = rig.make();
    log::Capture logs;
    EXPECT_EQ(outcome_name(updater_cycle(st, false)), outcome_name(c.outcome));
    EXPECT_EQ(rig.seen.drain, c.drain);
    EXPECT_EQ(rig.seen.halts, c.halts);
    if (c.logged) {
      EXPECT_TRUE(logs.contains(c.logged)) << ::testing::PrintToString(logs.messages());
    }
    // A scheduled cycle tells nobody but the log.
    EXPECT_TRUE(rig.seen.dialogs.empty());
    EXPECT_TRUE(rig.seen.notices.empty());
    // Nothing of a download is left in the download folder, kept or rejected.
    if (fs::exists(rig.settings.download_dir)) {
      EXPECT_TRUE(fs::is_empty(rig.settings.download_dir));
      EXPECT_EQ(fs::status(rig.settings.download_dir).permissions(), fs::perms::owner_all);
    }
    if (c.outcome == UpdateOutcome::Installed) {
      const auto root = *rig.settings.install_root;
      EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/2.2.0"));
      EXPECT_EQ(read_file(root / "current" / "quelvo-app-ui"), "#!/bin/sh\necho 2.2.0\n");
      EXPECT_TRUE((fs::status(root / "current" / "quelvo-app-ui").permissions() & fs::perms::owner_exec) != fs::perms::none);
      EXPECT_TRUE(fs::exists(root / "versions" / kRunning));  // kept for a failed start
      EXPECT_TRUE(st.installed());  // the other cases still run
      if (st.installed()) {
        EXPECT_EQ(st.installed()->kept, std::optional<std::string>(kRunning));
      }
    }
    if (c.outcome == UpdateOutcome::InstallFailed && rig.settings.install_root &&
        fs::is_directory(*rig.settings.install_root / "versions")) {
      EXPECT_EQ(fs::read_symlink(*rig.settings.install_root / "current"), fs::path("versions") / kRunning);
      EXPECT_FALSE(fs::exists(*rig.settings.install_root / "versions" / "2.2.0"));
      EXPECT_FALSE(fs::exists(rig.dir / "escaped"));
    }
  }
  log::set_threshold(was);
}

TEST(UpdaterCycle, CheckNamesTheTargetArchAndRunningVersion) {
  Rig rig("endpoint");
  auto& st = rig.make();
  EXPECT_EQ(updater_cycle(st, false), UpdateOutcome::UpToDate);
  ASSERT_EQ(rig.host->checks().size(), 1u);
  // The one request must carry the platform, the build's architecture and the running version in
  // its path, so the host can decide from the address alone.
  EXPECT_EQ(rig.host->checks()[0].target, "/desktop/linux/" + std::string(build_arch()) + "/2.1.8");
}

TEST(UpdaterCycle, DrainsForTwentySecondsOnlyWhileAHostRuns) {
  for (bool hosts : {false, true}) {
    SCOPED_TRACE(hosts ? "a host runs" : "no host");
    Rig rig(hosts ? "drain1" : "drain0");
    rig.offer("2.2.0", install_folder_zip("2.2.0"), keys().ours);
    rig.settings.install_root = install_root(rig.dir);
    // The list goes on naming this host for the whole cycle, so the test measures the full drain
    // wait.
    if (hosts) rig.running_hosts = {"bundle-a"};
    auto& st = rig.make();
    const auto before = rig.clock.monotonic();
    EXPECT_EQ(updater_cycle(st, false), UpdateOutcome::Installed);
    // Nothing in the test moves the manual clock, so the difference is what the cycle itself
    // waited: 20 seconds with a host, none without.
    EXPECT_EQ(rig.clock.monotonic() - before, hosts ? std::chrono::seconds(20) : std::chrono::seconds(0));
  }
}

TEST(UpdaterCycle, AnInstallKeepsTheReplacedVersionAndRemovesOlderOnes) {
  Rig rig("layout");
  const auto root = install_root(rig.dir);
  write_file(root / "versions" / "2.0.0" / "quelvo-app-ui", "older");
  rig.settings.install_root = root;
  rig.offer("2.2.0", install_folder_zip("2.2.0"), keys().ours);
  auto& st = rig.make();
  EXPECT_EQ(updater_cycle(st, false), UpdateOutcome::Installed);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root / "versions")) left.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before the comparison. 2.0.0
  // must be gone: only the new version and the one it replaced stay.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"2.1.8", "2.2.0"}));
  EXPECT_FALSE(fs::exists(root / ".current.new"));
}

TEST(InstallLayout, UnfinishedInstallsAreRemovedAndNothingElse) {
  const auto dir = fresh_dir("unfinished");
  const auto root = install_root(dir);
  write_file(root / "versions" / ".2.2.0.incoming" / "icons" / "32x32.png", "half unpacked");
  // The cleanup goes by the whole name pattern, a leading dot and the ending .incoming, for any
  // version. The entry .notes below has the dot but not the ending and must stay, as must the
  // finished 2.0.0.
  write_file(root / "versions" / ".9.0.0.incoming" / "quelvo-app-ui", "x");
  write_file(root / "versions" / "2.0.0" / "quelvo-app-ui", "kept by the last install");
  write_file(root / "versions" / ".notes", "not an install");
  log::Capture logs;
  remove_unfinished_installs(root);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root / "versions")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".notes", "2.0.0", "2.1.8"}));
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / kRunning);
  EXPECT_TRUE(logs.contains("updater: removed the unfinished install .2.2.0.incoming an earlier run left"));
  remove_unfinished_installs(dir / "no-such-root");  // nothing there: nothing to do
  fs::remove_all(dir);
}

// Installs `zip` as 2.2.0 under `root`, straight through the install layout.
Result<Installed, std::string> install_zip(const fs::path& root, const std::string& zip,
                                           std::uint64_t cap = built_in_max_download_bytes()) {
  const auto file = root.parent_path() / "artifact.zip";
  write_file(file, zip);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open the artifact: " + std::string(std::strerror(errno)));
  auto done = install_version(root, "2.2.0", fd, "quelvo-app-ui", cap);
  ::close(fd);
  fs::remove(file);
  return done;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sizes are checked before anything is written: what the entries declare
// must fit the cap and the free space, and an entry is held to what it
// declares. Nothing is left of a refused install.
TEST(InstallLayout, AnArtifactLargerThanItsRoomIsRefused) {
  const auto dir = fresh_dir("sizes");
  const auto root = install_root(dir);
  ZipWriter::Options exe;
  exe.unix_mode = 0100755;
  const std::uint64_t free = quelvo::fs::free_bytes_of(root).value();
  ZipWriter over_free;
  over_free.add("quelvo-app-ui", "x", exe);
  // 0xFFFFFFFF would mark a ZIP64 size.
  constexpr std::uint64_t kLargest = 0xFFFFFFFEull;
  for (std::uint64_t i = 0; i <= free / kLargest + 1; ++i) over_free.add_zeros("part" + std::to_string(i), 1, kLargest);
  struct Case {
    const char* name;
    std::string zip;
    std::uint64_t cap;
    std::string error;
  } cases[] = {
      {"declared above the cap", ZipWriter().add("quelvo-app-ui", "x", exe).add_zeros("big.bin", 1, 3000).finish(), 2048,
       "the artifact unpacks to more than the cap of 2048 bytes"},
      {"an entry that says its size truly, above the cap",
       ZipWriter().add("quelvo-app-ui", "x", exe).add_zeros("big.bin", 64u << 20).finish(), 32u << 20,
       "the artifact unpacks to more than the cap of 33554432 bytes"},
      {"declared above the free space", over_free.finish(), UINT64_MAX, "bytes free on"},
      {"an entry that inflates past what it declares",
       ZipWriter().add("quelvo-app-ui", "x", exe).add_zeros("small.bin", 1u << 20, 1024).finish(), UINT64_MAX,
       "the artifact's entry small.bin inflates past its declared size of 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = install_zip(root, c.zip, c.cap);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find(c.error), std::string::npos) << done.error();
    EXPECT_EQ(names_in(root / "versions"), std::vector<std::string>{kRunning});
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / kRunning);
  }
  fs::remove_all(dir);
}

// Whatever modes the artifact gives and whatever the umask, nothing
// installed is writable by the group or others.
TEST(InstallLayout, NoInstalledEntryIsWritableByOthers) {
  const auto dir = fresh_dir("modes");
  const auto root = install_root(dir);
  ZipWriter::Options exe, dir_mode, lib;
  exe.unix_mode = 0100777;
  dir_mode.unix_mode = 040777;
  lib.unix_mode = 0100666;
  const std::string zip = ZipWriter()
                              .add("quelvo-app-ui", "#!/bin/sh\n", exe)
                              .add("plugins/", "", dir_mode)
                              .add("plugins/libx.so", "x", lib)
                              .add("share/icons/a.png", "png", lib)
                              .finish();
  const mode_t was = ::umask(002);
  auto done = install_zip(root, zip);
  ::umask(was);
  ASSERT_TRUE(done) << done.error();
  const auto v = root / "versions" / "2.2.0";
  struct Want {
    fs::path path;
    mode_t mode;
  } wants[] = {{v, 0755}, {v / "quelvo-app-ui", 0755}, {v / "plugins", 0755}, {v / "plugins" / "libx.so", 0644},
               {v / "share", 0755}, {v / "share" / "icons", 0755}, {v / "share" / "icons" / "a.png", 0644}};
  for (const auto& w : wants) {
    struct stat st {};
    ASSERT_EQ(::lstat(w.path.c_str(), &st), 0) << w.path;
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
  }
  fs::remove_all(dir);
}

// What an install cut short left (an artifact's read-only folder, a kill
// while unpacking) is the person's own but closed to them; root would remove
// it anyway, so these run as an ordinary user. It is opened to its owner and
// removed, links inside it never followed, and the new version is unpacked
// into a folder made new; what cannot be removed stops the install with the
// reason, and the start's sweep says so.
TEST(InstallLayout, WhatAnEarlierInstallLeftIsRemovedOrTheInstallStops) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as an ordinary user";
  constexpr uid_t kUser = 61020;
  ZipWriter::Options exe;
  exe.unix_mode = 0100755;
  const std::string zip = ZipWriter().add("quelvo-app-ui", "#!/bin/sh\necho 2.2.0\n", exe).finish();
  struct Case {
    const char* name;
    std::function<void(const fs::path& leftover, const fs::path& outside)> arrange;
    const char* foreign;  // a folder in the leftover given to another user
    const char* error;    // none: the install goes through
  } cases[] = {
      {"a read-only folder holding a stale library",
       [](const fs::path& left, const fs::path&) {
         write_file(left / "plugins" / "libstale.so", "stale");
         write_file(left / "quelvo-app-ui", "half written");
         fs::permissions(left / "plugins", fs::perms::owner_read | fs::perms::owner_exec);
         fs::permissions(left, fs::perms::owner_read | fs::perms::owner_exec);
       },
       nullptr, nullptr},
      {"a read-only folder holding only a stale library",
       [](const fs::path& left, const fs::path&) {
         write_file(left / "plugins" / "libstale.so", "stale");
         fs::permissions(left / "plugins", fs::perms::owner_read | fs::perms::owner_exec);
       },
       nullptr, nullptr},
      {"a folder closed even to reading",
       [](const fs::path& left, const fs::path&) {
         write_file(left / "lib" / "deep" / "x", "x");
         fs::permissions(left / "lib", fs::perms::none);
       },
       nullptr, nullptr},
      {"a link to a read-only folder of the person's elsewhere",
       [](const fs::path& left, const fs::path& outside) {
         fs::create_directories(left);
         fs::create_directory_symlink(outside, left / "plugins");
       },
       nullptr, nullptr},
      {"a folder inside of another user's",
       [](const fs::path& left, const fs::path&) { write_file(left / "theirs" / "file", "x"); }, "theirs",
       "remove the unfinished install .2.2.0.incoming: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = fresh_dir("leftover");
    const auto root = install_root(dir);
    const auto outside = dir / "outside";
    write_file(outside / "keep.so", "kept");
    const auto left = root / "versions" / ".2.2.0.incoming";
    c.arrange(left, outside);
    for (const auto& p : fs::recursive_directory_iterator(dir)) ASSERT_EQ(::lchown(p.path().c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown(dir.c_str(), kUser, kUser), 0);
    if (c.foreign) {
      ASSERT_EQ(::chown((left / c.foreign).c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod((left / c.foreign).c_str(), 0755), 0);
    }
    fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EXIT(
        {
          if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) std::exit(2);
          auto done = install_zip(root, zip);
          if (c.error) {
            if (done) std::exit(3);
            std::fprintf(stderr, "%s\n", done.error().c_str());
            if (done.error().find(c.error) == std::string::npos) std::exit(4);
            // The version stays as it was and the start's sweep tells why it could not clear it.
            if (fs::read_symlink(root / "current") != fs::path("versions") / kRunning) std::exit(5);
            log::Capture logs;
            remove_unfinished_installs(root);
            std::exit(logs.contains("updater: could not remove the unfinished install .2.2.0.incoming: ") ? 7 : 6);
          }
          if (!done) {
            std::fprintf(stderr, "%s\n", done.error().c_str());
            std::exit(8);
          }
          if (names_in(root / "versions" / "2.2.0") != std::vector<std::string>{"quelvo-app-ui"}) std::exit(9);
          if (read_file(root / "current" / "quelvo-app-ui") != "#!/bin/sh\necho 2.2.0\n") std::exit(10);
          // Nothing beyond the link was opened up or removed.
          if (read_file(outside / "keep.so") != "kept") std::exit(11);
          if ((fs::status(outside).permissions() & fs::perms::owner_write) != fs::perms::none) std::exit(12);
          // And the start's sweep clears a leftover closed to its owner too.
          c.arrange(left, outside);
          remove_unfinished_installs(root);
          std::exit(fs::exists(fs::symlink_status(left)) ? 13 : 7);
        },
        ::testing::ExitedWithCode(7), "");
    fs::permissions(outside, fs::perms::owner_all);
    fs::remove_all(dir);
  }
}

// A plug-in of scripted outcomes, for the threads and dialogs around the cycle.
class ScriptedPlugin final : public UpdatePlugin {
 public:
  // The outcome picks the step that fails; the steps before it succeed. InstallFailed, for
  // example, gets through check() and download() and fails only in install().
  explicit ScriptedPlugin(UpdateOutcome o) : o_(o) {}
  Result<std::optional<AvailableUpdate>, std::string> check() override {
    if (o_ == UpdateOutcome::CheckFailed) return fail(std::string("offline"));
    if (o_ == UpdateOutcome::UpToDate) return std::optional<AvailableUpdate>();
    return std::optional<AvailableUpdate>(AvailableUpdate{"3.0.0", "https://r.example/a.zip", "sig"});
  }
  Result<VerifiedArtifact, DownloadError> download(const AvailableUpdate&) override {
    // The first field of DownloadError tells the two failures apart: false ends the cycle as
    // DownloadFailed, true as SignatureRejected.
    if (o_ == UpdateOutcome::DownloadFailed) return fail(DownloadError{false, "cut"});
    if (o_ == UpdateOutcome::SignatureRejected) return fail(DownloadError{true, "bad"});
    return VerifiedArtifact{"3.0.0", {}};
  }
  Result<Installed, std::string> install(VerifiedArtifact&) override {
    if (o_ == UpdateOutcome::InstallFailed) return fail(std::string("disk full"));
    return Installed{"/nowhere", "3.0.0", "2.1.8"};
  }

 private:
  UpdateOutcome o_;
};

struct Threads {
  UpdateOutcome outcome = UpdateOutcome::UpToDate;
  int builds = 0;
  Seen seen;
  std::vector<std::string> started;  // thread names
  bool refuse_threads = false;
  ManualClock clock;
  std::unique_ptr<UpdaterState> state;

  // Threads run inline, on the caller's thread, unless refused.
  UpdaterState& make() {
    UpdaterDeps d;
    d.build = [this]() -> Result<std::unique_ptr<UpdatePlugin>, std::string> {
      // Counted so that a test can show that a declined or skipped attempt never got as far as
      // building a plug-in.
      ++builds;
      return std::unique_ptr<UpdatePlugin>(new ScriptedPlugin(outcome));
    };
    d.set_update_draining = [this](bool on) { seen.drain.push_back(on); };
    d.list_running_scripts = []() -> Result<std::vector<std::string>, std::string> { return std::vector<std::string>{}; };
    d.halt_all_hosts = [this] { ++seen.halts; };
    d.show_dialog = [this](const std::string& t, const std::string& m) { seen.dialogs.push_back(t + ": " + m); };
    d.show_notice = [this](const std::string& t, const std::string& b) { seen.notices.push_back(t + ": " + b); };
    d.restart = [this] { ++seen.restarts; };
    d.start_thread = [this](const std::string& name, std::function<void()> body) -> Result<void, std::string> {
      // Recorded before the refusal, so a start that fails still shows up in the list.
      started.push_back(name);
      if (refuse_threads) return fail(std::string("Resource temporarily unavailable"));
      // The body runs to its end before start_thread returns. A policy loop started this way comes
      // back only after an install or stop(), so tests that call start_updater refuse threads.
      body();
      return {};
    };
    d.clock = &clock;
    d.running_version = "2.1.8";
    state = std::make_unique<UpdaterState>(std::move(d));
    return *state;
  }
};

TEST(UpdaterManualCheck, DialogAndNoticePerOutcome) {
  const std::string title = "Quelvo Desktop: ";
  // This notice goes out once the artifact is verified and before the install, which is why
  // InstallFailed expects it along with its dialog while SignatureRejected does not.
  const std::string found = "Update found: Installing Quelvo Desktop 3.0.0. The app will restart in a moment.";
  struct Case {
    UpdateOutcome outcome;
    std::vector<std::string> dialogs, notices;
    int restarts;
  };
  const std::vector<Case> cases = {
      {UpdateOutcome::CheckFailed, {title + "Could not check for updates. Check your internet connection and try again."}, {}, 0},
      {UpdateOutcome::UpToDate, {title + "You are on the latest version (2.1.8)."}, {}, 0},
      {UpdateOutcome::DownloadFailed, {title + "Could not check for updates. Check your internet connection and try again."}, {}, 0},
      {UpdateOutcome::SignatureRejected, {title + "The update could not be verified and was discarded. Nothing was installed."}, {}, 0},
      {UpdateOutcome::InstallFailed,
       {title + "The update was downloaded but could not be installed. Quelvo Desktop keeps running on the current version."},
       {found}, 0},
      {UpdateOutcome::Installed, {}, {found}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(outcome_name(c.outcome)));
    Threads t;
    t.outcome = c.outcome;
    auto& st = t.make();
    log::Capture logs;
    updater_manual_check(st);
    EXPECT_EQ(t.started, std::vector<std::string>{"updater-manual-check"});
    EXPECT_EQ(t.seen.dialogs, c.dialogs);
    EXPECT_EQ(t.seen.notices, c.notices);
    EXPECT_EQ(t.seen.restarts, c.restarts);
    EXPECT_EQ(st.restart_requested(), c.restarts == 1);
    // A manual check hands the flag back after each outcome, an install included; the policy loop,
    // by contrast, keeps it after an install.
    EXPECT_EQ(st.busy.load(), 0);
    EXPECT_TRUE(logs.contains("updater: manual check requested from the tray"));
    EXPECT_TRUE(logs.contains("updater: manual check finished: " + std::string(outcome_name(c.outcome))));
    // Compared with a bool so that the line must also be absent whenever nothing was installed.
    EXPECT_EQ(logs.contains("updater: installed from the tray — restarting (hosts are reaped on exit)"), c.restarts == 1);
  }
}

TEST(UpdaterBusyFlag, ManualAndScheduledCyclesExcludeEachOther) {
  {
    SCOPED_TRACE("a manual check while a cycle runs");
    Threads t;
    auto& st = t.make();
    // Taking the flag by hand stands in for a cycle running elsewhere, so the manual check has to
    // find it taken and turn back.
    ASSERT_TRUE(st.try_take_busy());
    log::Capture logs;
    updater_manual_check(st);
    EXPECT_EQ(t.builds, 0);
    EXPECT_TRUE(t.started.empty());
    EXPECT_EQ(t.seen.dialogs, std::vector<std::string>{"Quelvo Desktop: An update check is already running."});
    EXPECT_TRUE(logs.contains("updater: manual check declined — a cycle is already running"));
    EXPECT_EQ(st.busy.load(), 1);  // still the running cycle's
  }
  {
    SCOPED_TRACE("a scheduled check while a manual cycle runs");
    Threads t;
    auto& st = t.make();
    ASSERT_TRUE(st.try_take_busy());
    log::Capture logs;
    // The loop's waits end it after its first skipped attempt.
    int waits = 0;
    struct StoppingClock final : Clock {
      UpdaterState* st;
      int* waits;
      // A fixed reading on a whole second, so the jitter has no sub-second part to add and the
      // loop always asks for the shortest wait.
      WallTime now() const override { return WallTime(std::chrono::seconds(1'700'000'000)); }
      MonoTime monotonic() const override { return MonoTime{}; }
      void sleep_for(Duration) override {}
      bool wait(Signal&, Duration) override {
        // The first wait comes before the first attempt, which finds the flag taken and is
        // skipped. The second wait calls stop(), and the loop ends there; without it the loop
        // would keep skipping forever.
        if (++*waits == 2) st->stop();
        return false;
      }
    } clock;
    clock.st = &st;
    clock.waits = &waits;
    st.deps.clock = &clock;
    updater_policy_loop(st);
    EXPECT_EQ(t.builds, 0);
    EXPECT_TRUE(logs.contains("updater: scheduled check skipped — a manual check is already running"));
    EXPECT_TRUE(t.seen.dialogs.empty());
  }
  {
    SCOPED_TRACE("a thread that cannot be created leaves the flag free");
    Threads t;
    t.refuse_threads = true;
    auto& st = t.make();
    log::Capture logs;
    updater_manual_check(st);
    EXPECT_EQ(st.busy.load(), 0);
    EXPECT_TRUE(logs.contains("updater: could not start the manual check thread: Resource temporarily unavailable"));
    // The state is new and its once flag unspent, so this call does try to start the thread and
    // logs its own message when refused.
    start_updater(st);
    EXPECT_TRUE(logs.contains("updater: could not start the update policy thread: Resource temporarily unavailable"));
  }
}

TEST(UpdaterPolicy, StartsOnceAndWaitsWithJitter) {
  Threads t;
  auto& st = t.make();
  t.refuse_threads = true;  // only count the starts
  start_updater(st);
  // The once flag is spent by the first call even though its thread was refused, so the second
  // call neither starts nor retries anything and one name is recorded.
  start_updater(st);
  EXPECT_EQ(t.started, std::vector<std::string>{"updater-policy"});

  struct Row {
    std::int64_t wall_ns;  // the clock's reading since the epoch
    double factor;
  };
  // Worked from 0.9 + 0.2 × f: a fraction of .25 gives 0.95, .5 gives 1.0, and .999999999 falls
  // short of 1.1 by far less than the tolerance below. The reading of -5.5 s has a fraction too,
  // but before the epoch f counts as 0.
  const std::vector<Row> rows = {
      {1'700'000'000'000'000'000, 0.9},
      {1'700'000'000'500'000'000, 1.0},
      {1'700'000'000'999'999'999, 1.1},
      {1'700'000'000'250'000'000, 0.95},
      {-5'500'000'000, 0.9},  // before the epoch
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.wall_ns);
    ManualClock clock{Clock::WallTime(std::chrono::nanoseconds(r.wall_ns))};
    for (int base : {300, 3600}) {
      const double seconds = std::chrono::duration<double>(jittered_wait(clock, std::chrono::seconds(base))).count();
      EXPECT_NEAR(seconds, base * r.factor, 1e-3);
      // For a base of 300 the wait lies between 270 and 330 seconds, for 3600 between 3240 and
      // 3960. The tiny slack covers rounding in the floating-point product.
      EXPECT_GE(seconds, base * 0.9 - 1e-6);
      EXPECT_LE(seconds, base * 1.1 + 1e-6);
    }
  }
}

TEST(UpdaterPolicy, ScheduledCyclesFollowTheWaitsAndEndAfterAnInstall) {
  // Cycles at the clock's readings: up to date twice, then an install.
  Threads t;
  auto& st = t.make();
  std::vector<Clock::MonoTime> at;
  // A failed check must neither end the loop nor bring the next attempt forward: the gap after it
  // is held to the same bounds as the one after UpToDate. The install comes last because it ends
  // the loop; a fourth cycle would find the script empty.
  std::deque<UpdateOutcome> script = {UpdateOutcome::UpToDate, UpdateOutcome::CheckFailed, UpdateOutcome::Installed};
  // The fraction .75 gives a factor of 0.9 + 0.15 = 1.05, so a first wait based on 300 seconds
  // comes to 315, inside the bounds checked below.
  ManualClock clock{Clock::WallTime(std::chrono::nanoseconds(1'700'000'000'750'000'000))};
  st.deps.clock = &clock;
  st.deps.build = [&]() -> Result<std::unique_ptr<UpdatePlugin>, std::string> {
    // Building the plug-in is a cycle's first step, so these readings mark when each cycle began.
    at.push_back(clock.monotonic());
    auto o = script.front();
    script.pop_front();
    return std::unique_ptr<UpdatePlugin>(new ScriptedPlugin(o));
  };
  const auto start = clock.monotonic();
  log::Capture logs;
  updater_policy_loop(st);
  // An ASSERT, because the lines below index the readings and must not run with fewer than three.
  ASSERT_EQ(at.size(), 3u);
  auto secs = [](Clock::Duration d) { return std::chrono::duration<double>(d).count(); };
  EXPECT_GE(secs(at[0] - start), 270);
  EXPECT_LE(secs(at[0] - start), 330);
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(secs(at[i] - at[i - 1]), 3240);
    EXPECT_LE(secs(at[i] - at[i - 1]), 3960);
  }
  EXPECT_EQ(t.seen.restarts, 1);
  EXPECT_TRUE(t.seen.notices.empty());  // scheduled: no notice
  EXPECT_TRUE(t.seen.dialogs.empty());
  // With the flag still taken, a manual check made before the restart is declined instead of
  // starting another cycle.
  EXPECT_EQ(st.busy.load(), 1);  // kept after an install
  EXPECT_TRUE(logs.contains("updater: installed — restarting (hosts are reaped on exit)"));
}

TEST(UpdaterPlugin, ThePageReachesNoneOfItsCommands) {
  auto plugin = make_updater_plugin();
  EXPECT_EQ(plugin->name(), "updater");
  for (const char* command : {"check", "download", "download_and_install", "install"}) {
    SCOPED_TRACE(command);
    bool answered = false;
    shell::Responder r([&](shell::Answer) { answered = true; });
    // handle() has to return false and leave the responder unanswered: a command refused with an
    // answer would still be one the plug-in claims.
    EXPECT_FALSE(plugin->handle(command, shell::Invocation{}, r));
    EXPECT_FALSE(answered);
  }
}

}  // namespace
}  // namespace quelvo::app::updater
