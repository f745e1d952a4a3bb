// The task drafts and their stored texts, with the writer killed at random
// moments: every image whose add answered success is listed and reads back
// whole, its recognised text reads, the draft's index and answer still read,
// and the answer is the last acknowledged one or the one being written; also
// on a disk that fills up, where a refused write must leave the rest whole.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <optional>

#include "quelvo/base/crypto.h"
#include "quelvo/tasks/drafts.h"
#include "quelvo/tasks/links.h"
#include "quelvo/tasks/stored_texts.h"
#include "quelvo/testing/crash_expect.h"
#include "quelvo/testing/small_tmpfs.h"

namespace quelvo::tasks {
namespace {

namespace fsys = std::filesystem;

// Twenty images to a draft keeps each under the thirty-file cap.
std::string assignment_for(std::uint64_t n) {
  char id[64];
  std::snprintf(id, sizeof id, "0b5e8a8c-1d2e-4f30-9a1b-%012llu", static_cast<unsigned long long>(n / 20));
  return id;
}

std::string image_for(int round, std::uint64_t n) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + "r" + std::to_string(round) + "-" + std::to_string(n) +
         std::string(n % 2000, 'p');
}

// Whether image `n` (`sha`) is in `files` and reads back with its text; when
// `bytes` are given, they are what it must read as.
bool image_whole(const Drafts& d, const std::string& id, const std::vector<DraftFile>& files, std::uint64_t n,
                 const std::string& sha, const std::optional<std::string>& bytes) {
  bool found = false;
  for (const auto& f : files) found = found || f.sha256 == sha;
  auto read = draft_file_read(d, id, sha);
  auto text = draft_text_read(d, id, sha);
  return found && read && (!bytes || *read == *bytes) && text && *text && (*text)->text == "text " + std::to_string(n);
}

// The draft's answer on disk, which must be at least answer-`acked` and at most
// answer-`newest` (one being written when the writer died); none when it does
// not read.
std::optional<std::uint64_t> check_answer(const Drafts& d, const std::string& id, std::uint64_t acked,
                                          std::uint64_t newest, testing::CrashVerdict& v) {
  auto answer = draft_answer_read(d, id);
  if (!answer) {
    v.unreadable = true;
    v.detail = "answer of " + id + ": " + error_text(answer.error());
    return std::nullopt;
  }
  std::uint64_t on_disk = answer->starts_with("answer-") ? std::stoull(answer->substr(7)) : 0;
  if (on_disk < acked || on_disk > newest) {
    ++v.lost;
    v.detail = "answer of " + id + " is '" + *answer + "', answer-" + std::to_string(acked) + " was acknowledged";
  }
  return on_disk;
}

TEST(CrashConsistency, DraftsAndStoredTextsKeepEveryAcknowledgedWrite) {
  const fsys::path root = fsys::temp_directory_path() / ("quelvo-drafts-crash-" + *crypto::random_uuid_v4());
  std::map<std::string, std::uint64_t> answered;  // each draft's last acknowledged answer
  std::uint64_t next = 0;                         // the first number no round has used

  auto report = testing::crash_loop(
      "task drafts and stored texts",
      testing::CrashOptions{testing::crash_rounds(), std::chrono::microseconds(200'000), 0},
      [&](int round, testing::Acks& acks) {
        Drafts d(root);
        acks.ready();
        for (std::uint64_t n = next;; ++n) {
          const std::string id = assignment_for(n);
          auto added = draft_file_add(d, id, image_for(round, n), std::nullopt);
          if (!added) acks.fault("add: " + error_text(added.error()));
          RecognizedText t = recognized_text_new("e", {}, n, {"en"}, 1, 1, "linux");
          t.text = "text " + std::to_string(n);
          auto stored = draft_text_store(d, id, added->sha256, t);
          if (!stored || !*stored) acks.fault("text not stored");
          auto answer = draft_answer_write(d, id, "answer-" + std::to_string(n));
          if (!answer) acks.fault("answer: " + error_text(answer.error()));
          acks.ack(std::to_string(n) + " " + added->sha256);
        }
      },
      [&](int round, const std::vector<std::string>& acked) {
        testing::CrashVerdict v;
        Drafts d(root);
        std::map<std::string, std::vector<DraftFile>> listed;
        for (const auto& a : acked) {
          const auto space = a.find(' ');
          const std::uint64_t n = std::stoull(a.substr(0, space));
          const std::string sha = a.substr(space + 1);
          const std::string id = assignment_for(n);
          answered[id] = n;
          if (!listed.count(id)) {
            auto files = draft_files_list(d, id);
            if (!files) {
              v.unreadable = true;
              v.detail = "index of " + id + ": " + error_text(files.error());
              return v;
            }
            listed[id] = *files;
          }
          if (!image_whole(d, id, listed[id], n, sha, image_for(round, n))) {
            ++v.lost;
            v.detail = "image " + std::to_string(n) + " or its text is gone";
          }
        }
        // What this round may have begun: one past its last acknowledged write.
        const std::uint64_t begun = acked.empty() ? next : std::stoull(acked.back()) + 1;
        for (auto& [id, n] : answered) {
          if (auto on_disk = check_answer(d, id, n, begun, v)) n = *on_disk;  // later rounds count on from the file
        }
        next = begun + 1;
        return v;
      });
  testing::expect_clean(report);
  fsys::remove_all(root);
}

TEST(CrashConsistency, DraftsOnAFullDisk) {
  testing::SmallTmpfs disk(192 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no small file system: " << disk.why_not();
  const fsys::path root = disk.path() / "drafts";
  std::map<std::uint64_t, std::string> kept;      // acknowledged images: number -> sha256
  std::map<std::string, std::uint64_t> answered;  // each draft's last acknowledged answer
  std::uint64_t refused = 0;
  std::uint64_t next = 0;

  auto report = testing::crash_loop(
      "task drafts on a full disk",
      testing::CrashOptions{testing::crash_rounds(), std::chrono::microseconds(200'000), 0},
      [&](int round, testing::Acks& acks) {
        Drafts d(root);
        acks.ready();
        for (std::uint64_t n = next;; ++n) {
          if (n == next + 10) disk.fill();  // something else takes the rest of the disk
          const std::string id = assignment_for(n);
          // Any step may meet the full disk; only a whole add, text and answer is acknowledged.
          auto added = draft_file_add(d, id, image_for(round, n), std::nullopt);
          if (!added) {
            acks.ack("refused " + std::to_string(n));
            continue;
          }
          RecognizedText t = recognized_text_new("e", {}, n, {"en"}, 1, 1, "linux");
          t.text = "text " + std::to_string(n);
          auto stored = draft_text_store(d, id, added->sha256, t);
          if (!stored || !*stored || !draft_answer_write(d, id, "answer-" + std::to_string(n))) {
            acks.ack("refused " + std::to_string(n));
            continue;
          }
          acks.ack(std::to_string(n) + " " + added->sha256);
        }
      },
      [&](int round, const std::vector<std::string>& acked) {
        testing::CrashVerdict v;
        std::uint64_t last = next;
        for (const auto& a : acked) {
          const auto space = a.find(' ');
          if (a.starts_with("refused ")) {
            ++refused;
            last = std::max<std::uint64_t>(last, std::stoull(a.substr(8)));
            continue;
          }
          const std::uint64_t n = std::stoull(a.substr(0, space));
          kept[n] = a.substr(space + 1);
          answered[assignment_for(n)] = n;
          last = std::max<std::uint64_t>(last, n);
        }
        Drafts d(root);
        for (const auto& [n, sha] : kept) {
          const std::string id = assignment_for(n);
          auto files = draft_files_list(d, id);
          if (!files) {
            v.unreadable = true;
            v.detail = "index of " + id + ": " + error_text(files.error());
            return v;
          }
          if (!image_whole(d, id, *files, n, sha, std::nullopt)) {
            ++v.lost;
            v.detail = "image " + std::to_string(n) + " or its text is gone";
          }
        }
        for (const auto& [id, n] : answered) (void)check_answer(d, id, n, last + 1, v);
        (void)round;
        next = last + 2;
        return v;
      });
  std::cout << "task drafts on a full disk: " << refused << " writes refused for want of space\n";
  testing::expect_clean(report);
  EXPECT_GT(refused, 0u) << "the disk never filled";
}

}  // namespace
}  // namespace quelvo::tasks
