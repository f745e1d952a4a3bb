/*
 * Tests the shared shell state and its readers against real temporary folders and hand-built
 * tokens. The bearer cache and the event ring outlive a single test, so the tests that use them
 * first clear or overfill them. The hardest case, a folder listing that breaks half way, runs in a
 * forked child under a seccomp filter; the child sends its outcome as text through a pipe, and the
 * parent turns that text into a skip, a failure or a total to check.
 */
#include "lib/shell_state.h"

#include <gtest/gtest.h>
#include <quelvo/base/base64.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

namespace quelvo::app::state {
namespace {

namespace fs = std::filesystem;

// The header "h" and signature "s" are fillers: jwt_claim decodes only the part between the first
// two dots.
std::string token_with(std::string_view payload_json) {
  return "h." + base64::encode(payload_json, base64::Alphabet::url_safe, false) + ".s";
}

TEST(JwtExp, ReadsOnlyAStrictIntegerClaim) {
  struct Case {
    std::string token;
    std::optional<std::int64_t> exp;
  } cases[] = {
      {"no-dots", std::nullopt},
      {token_with(R"({"exp":1700000000})"), 1700000000},
      {"h." + base64::encode(std::string_view(R"({"exp":5})"), base64::Alphabet::url_safe, false), 5},  // one dot
      {token_with(R"({"exp":7})") + ".extra", 7},
      {"h." + base64::encode(std::string_view(R"({"exp":12})"), base64::Alphabet::url_safe, true) + ".s", 12},
      {token_with(R"({"exp":-3})"), -3},
      {token_with(R"({"exp":9223372036854775807})"), 9223372036854775807LL},
      {token_with(R"({"exp":9223372036854775808})"), std::nullopt},
      {token_with(R"({"exp":1.7e9})"), std::nullopt},
      {token_with(R"({"exp":"1700000000"})"), std::nullopt},
      {token_with(R"([1])"), std::nullopt},
      {token_with(R"({"nbf":1})"), std::nullopt},
      {"h.eyJ+ZXhwIjoxfQ.s", std::nullopt},  // '+' is not base64url
  };
  // The token is printed on a mismatch, since the loop would not otherwise show which case failed.
  for (const auto& c : cases) EXPECT_EQ(jwt_exp(c.token), c.exp) << c.token;
}

TEST(Bearer, KeepsTheLaterExpiring) {
  // The cache is process-wide, so an earlier test could have left a bearer in it.
  clear_user_bearer();
  EXPECT_FALSE(cached_user_bearer());
  const std::string later = token_with(R"({"exp":200})"), earlier = token_with(R"({"exp":199})");
  // The spaces and the newline must be gone from the cached text, which is compared with the bare
  // token.
  set_user_bearer("  " + later + "\n");
  EXPECT_EQ(cached_user_bearer(), later);
  set_user_bearer(earlier);
  EXPECT_EQ(cached_user_bearer(), later);  // one second earlier: ignored
  set_user_bearer(token_with(R"({"exp":200,"n":1})"));
  EXPECT_EQ(cached_user_bearer(), token_with(R"({"exp":200,"n":1})"));  // equal: replaced
  set_user_bearer("opaque");
  EXPECT_EQ(cached_user_bearer(), "opaque");  // no readable expiry: replaced
  // The same token was refused above against an expiry of 200; now the held "opaque" has none to
  // compare with, so it is accepted.
  set_user_bearer(earlier);
  EXPECT_EQ(cached_user_bearer(), earlier);
  clear_user_bearer();
}

TEST(RecentEvents, KeepTheNewestHundredNewestFirst) {
  // 101 events push out whatever earlier tests in this process recorded.
  for (int i = 0; i < 101; ++i) record_recent_event("info", "diagnostics", std::to_string(i));
  auto s = recent_events_snapshot();
  ASSERT_EQ(s.size(), 100u);
  EXPECT_EQ(s.front().message, "100");
  // Of the messages 0 to 100, only "0" was pushed out, which leaves "1" as the oldest.
  EXPECT_EQ(s.back().message, "1");
  EXPECT_TRUE(s.front().timestamp.ends_with("+00:00"));
}

TEST(TimeText, WritesTheFewestFractionDigits) {
  using namespace std::chrono;
  sys_seconds base = sys_days{year{2025} / 3 / 1} + hours(12) + seconds(5);
  EXPECT_EQ(time_text(base), "2025-03-01T12:00:05+00:00");
  EXPECT_EQ(time_text(base + milliseconds(120)), "2025-03-01T12:00:05.120+00:00");
  EXPECT_EQ(time_text(base + microseconds(1)), "2025-03-01T12:00:05.000001+00:00");
  // Relies on a system clock that counts in nanoseconds; a coarser time_point would not accept
  // this sum without a cast.
  EXPECT_EQ(time_text(base + nanoseconds(7)), "2025-03-01T12:00:05.000000007+00:00");
}

TEST(StoreText, TrimsAndRefusesNonTexts) {
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable string and not a temporary.
  std::string tmpl = (fs::temp_directory_path() / "store-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  shell::SettingsStore store(dir / "store.json");
  ASSERT_TRUE(store.set("blank", json::Value::from_string("   ")));
  ASSERT_TRUE(store.set("n", json::Value::from_i64(3)));
  ASSERT_TRUE(store.set("w", json::Value::from_string("  word ")));
  EXPECT_FALSE(store_get_string(store, "blank"));
  EXPECT_FALSE(store_get_string(store, "n"));
  EXPECT_FALSE(store_get_string(store, "missing"));
  EXPECT_EQ(store_get_string(store, "w"), "word");
  // The file is private and reads back.
  EXPECT_EQ(fs::status(dir / "store.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A second store on the same path has to read the value from disk, which shows that set wrote it
  // out.
  shell::SettingsStore again(dir / "store.json");
  EXPECT_EQ(store_get_string(again, "w"), "word");
  fs::remove_all(dir);
}

TEST(DirSize, CountsFilesAndLinksWithoutFollowing) {
  std::string tmpl = (fs::temp_directory_path() / "size-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  fs::create_directories(dir / "a" / "b");
  std::ofstream(dir / "a" / "one") << std::string(10, 'x');
  std::ofstream(dir / "a" / "b" / "two") << std::string(5, 'x');
  fs::create_directory_symlink(dir / "a", dir / "link");
  std::uint64_t total = 0;
  dir_size_bytes(dir, total);
  // 10 and 5 bytes for the two files, plus the length of the link's target text. Following the
  // link would count "a" a second time.
  EXPECT_EQ(total, 15u + fs::read_symlink(dir / "link").string().size());
  std::uint64_t missing = 0;
  dir_size_bytes(dir / "nope", missing);
  EXPECT_EQ(missing, 0u);
  // Only 3 bytes of room are left, so the first file counted already reaches the maximum, and
  // later ones must not wrap it round to a small number.
  std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max() - 3;
  dir_size_bytes(dir, saturated);
  EXPECT_EQ(saturated, std::numeric_limits<std::uint64_t>::max());
  fs::remove_all(dir);
}

// Runs dir_size_bytes(root) in a child process whose listings of `failing`
// fail with EIO after their first read, as a disk read error part way
// through a listing does. Answers "ok <total>", "threw <what>" or
// "skip <reason>".
std::string size_with_failing_listing(const fs::path& root, const fs::path& failing) {
  int out[2];
  if (::pipe(out) != 0) return "skip no pipe";
  // A seccomp filter cannot be removed once installed, so it goes into a child process and leaves
  // the test program's own listings alone.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // Sends the answer and ends the child at once. _exit skips the exit handlers and stream
    // flushing inherited from the test program, and means that say never returns to its caller.
    auto say = [&](const std::string& text) {
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    };
    // The supervisor starts before the filter, so its own calls pass.
    std::atomic<int> listener{-1};
    // Answers each notification from the filter. It shares the process's descriptor table with the
    // thread doing the listing, so /proc/self/fd resolves the same descriptor numbers. It is
    // detached because _exit ends it along with the child.
    std::thread([&] {
      while (listener.load() < 0) std::this_thread::yield();
      std::map<int, int> reads;  // fd of `failing` -> listings read so far
      for (;;) {
        // Zeroed anew for each round, because the kernel rejects a receive buffer that is not all
        // zero.
        seccomp_notif req{};
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
          if (errno == EINTR) continue;
          return;
        }
        seccomp_notif_resp resp{};
        resp.id = req.id;
        // By default the kernel carries out the intercepted call as if there were no filter.
        resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        // The first argument of getdents64 is the descriptor of the folder being read.
        const int fd = static_cast<int>(req.data.args[0]);
        char link[PATH_MAX] = {};
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
        // The counter is raised only for the failing folder: its first read finds 0 and passes,
        // the second finds 1 and fails. Other folders are left untouched.
        if (n > 0 && fs::path(std::string(link, static_cast<std::size_t>(n))) == failing && reads[fd]++ > 0) {
          // The kernel refuses a response that carries both the continue flag and an error, so the
          // flag is cleared first.
          resp.flags = 0;
          resp.error = -EIO;
        }
        (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
      }
    }).detach();
    // Calls from another architecture are allowed straight away, since their numbers mean
    // something else. On x86-64 the first jump skips that return; then getdents64 falls through to
    // the notification, and other calls skip one instruction to the final allow.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getdents64, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    // Without privileges, the kernel installs a filter only after this flag is set.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) say("skip no_new_privs refused");
    // Made as a raw system call for the new-listener flag, which makes it return the descriptor
    // the supervisor reads from. The filter covers this thread and not the supervisor that is
    // already running.
    int fd = static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
    if (fd < 0) say(std::string("skip seccomp user notification unavailable: ") + std::strerror(errno));
    // Releases the supervisor from its wait. It has to come before the listing below, whose first
    // getdents64 blocks until it is answered.
    listener = fd;
    try {
      std::uint64_t total = 0;
      dir_size_bytes(root, total);
      say("ok " + std::to_string(total));
    } catch (const std::exception& e) {
      say(std::string("threw ") + e.what());
    }
  }
  ::close(out[1]);
  // The parent has closed its own write end, so the reads reach end of file once the child exits.
  // Draining the pipe before waitpid also keeps a long answer from blocking the child.
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return answer;
}

TEST(DirSize, AListingThatFailsPartWayCountsWhatItRead) {
  std::string tmpl = (fs::temp_directory_path() / "size-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  fs::create_directories(dir / "big");
  std::ofstream(dir / "kept") << std::string(1000, 'x');
  // Long names, so that reading the folder takes several batches and the
  // failure comes after some of its entries were read.
  constexpr int kFiles = 600;
  for (int i = 0; i < kFiles; ++i) std::ofstream(dir / "big" / (std::to_string(i) + std::string(200, 'n'))) << 'x';
  std::string answer = size_with_failing_listing(dir, dir / "big");
  // Removed before the checks, because a skip or a failed assertion leaves the test at once.
  fs::remove_all(dir);
  if (answer.starts_with("skip ")) GTEST_SKIP() << answer.substr(5);
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  const std::uint64_t total = std::stoull(answer.substr(3));
  // "kept" gives 1000 bytes and each file in "big" gives 1, so a total between 1001 and 1599 means
  // that some but not all of the 600 were counted.
  EXPECT_GT(total, 1000u) << "the sibling and the part of the folder read before the failure count";
  EXPECT_LT(total, 1000u + kFiles) << "the folder's listing did fail part way";
}

TEST(HoldReason, NamesEachHold) {
  EXPECT_EQ(hold_reason_str(HoldKind::none, 0), "none");
  EXPECT_EQ(hold_reason_str(HoldKind::sleep, 0), "sleep");
  EXPECT_EQ(hold_reason_str(HoldKind::browser_takeover, 0), "browser_takeover");
  // Code 5 is the sixth entry of the yield table; the other kinds ignore the code.
  EXPECT_EQ(hold_reason_str(HoldKind::yield, 5), "gpu");
  EXPECT_EQ(hold_reason_str(HoldKind::yield, 0), "user_stop");
}

}  // namespace
}  // namespace quelvo::app::state
