#pragma once
// Crash consistency of a state file: a child process writes in a loop and
// tells the parent after each write it acknowledges; the parent kills it
// with SIGKILL at a random moment, then reopens the file and checks that
// nothing acknowledged is lost and that the file still reads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvo::testing {

// The child's side of the ack pipe.
class Acks {
 public:
  explicit Acks(int fd) : fd_(fd) {}
  // Setup is done: the kill may come from now on.
  void ready();
  // `token` (one line, no line feed) is written and acknowledged.
  void ack(std::string_view token);
  // The writer met a failure it must not meet: the round is a fault.
  [[noreturn]] void fault(std::string_view why);

 private:
  int fd_;
};

struct CrashVerdict {
  bool unreadable = false;  // the file no longer opens or parses
  std::uint64_t lost = 0;   // acknowledged writes that are gone
  std::string detail;       // what was wrong, for the report
};

struct CrashReport {
  std::string kind;
  int kills = 0;            // rounds whose writer died of the SIGKILL
  int rounds = 0;
  std::uint64_t acked = 0;  // acknowledged writes over all rounds
  std::uint64_t lost = 0;
  int unreadable = 0;
  std::vector<std::string> faults;  // writer faults and the checks' details
  // "<kind>: 100 kills, 5321 acknowledged, 0 lost, 0 unreadable"
  std::string summary() const;
  bool clean() const { return lost == 0 && unreadable == 0 && faults.empty() && kills > 0; }
};

struct CrashOptions {
  int rounds = 10;
  // The kill comes this long after ready(), at most (uniformly at random).
  std::chrono::microseconds max_delay{30'000};
  std::uint64_t seed = 0;  // 0: a fresh one, printed in the report
};

// Pages of `path` that a power cut could still take away (dirty or under
// writeback in the page cache: written, not yet flushed), from cachestat(2);
// none when the file cannot be opened or the system cannot say. A kill keeps
// what the page cache holds, so this is how a crash loop sees a missing flush.
std::optional<std::uint64_t> unsynced_pages(const std::filesystem::path& path);

// QUELVO_CRASH_KILLS from the environment (scripts/fuzz --crash sets it), or `fallback`.
int crash_rounds(int fallback = 10);

// Runs options.rounds rounds of: fork a child that calls writer(round, acks)
// (it should loop until killed; returning ends the child normally), wait for
// its ready(), kill it at a random moment, reap it, then call
// check(round, acked tokens of this round). Never throws.
CrashReport crash_loop(std::string kind, const CrashOptions& options,
                       const std::function<void(int round, Acks& acks)>& writer,
                       const std::function<CrashVerdict(int round, const std::vector<std::string>& acked)>& check);

}  // namespace quelvo::testing
