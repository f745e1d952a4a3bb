#pragma once
// A body received into a file and hashed on the way: the received pieces
// (a stream hands out what one network read brought, often 16 KiB) gathered
// into large buffers, each written whole and hashed on a thread of its own
// while the next fills, and written bytes handed to the disk in steps while
// the rest arrives, so a download costs its transfer rather than its
// transfer, a second pass over the file for the hash, and a long flush at
// the end.

#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "quelvo/base/crypto.h"

namespace quelvo::fs {

class HashedWriter {
 public:
  static constexpr std::size_t kBuffer = 1024 * 1024;
  static constexpr std::uint64_t kWritebackStep = 8u << 20;

  // Writes to `fd` (open for writing, its offset where the bytes go, which
  // is `offset`) and feeds `hash`. Neither is owned; both outlive this.
  HashedWriter(int fd, std::uint64_t offset, crypto::Sha256& hash);
  HashedWriter(const HashedWriter&) = delete;
  HashedWriter& operator=(const HashedWriter&) = delete;
  // Waits until every byte handed over is hashed.
  ~HashedWriter();

  // Where to receive the next bytes (never empty): free until the next commit.
  std::span<char> buffer() { return std::span<char>(bufs_[next_]).subspan(fill_); }
  // The first `n` bytes of buffer() were received: written and handed to the
  // hash once a buffer is full. Answers errno when a write fails (what that
  // buffer held then reaches neither the file's end nor the hash).
  std::expected<void, int> commit(std::size_t n);
  // Writes what is gathered and not yet written, and hands it to the hash.
  // What was committed after the last finish reaches the file only here.
  std::expected<void, int> finish();
  // Bytes committed so far.
  std::uint64_t committed() const { return at_ - start_ + fill_; }

 private:
  std::expected<void, int> write_gathered();
  void hash_behind(const char* data, std::size_t size);
  void run();

  int fd_;
  std::uint64_t start_, at_, written_back_;  // at_: where the next write goes
  crypto::Sha256& hash_;
  std::array<std::vector<char>, 2> bufs_;
  int next_ = 0;
  std::size_t fill_ = 0;  // of bufs_[next_]
  std::mutex mu_;
  std::condition_variable cv_;
  const char* piece_ = nullptr;  // guarded by mu_
  std::size_t piece_size_ = 0;   // guarded by mu_
  bool stop_ = false;            // guarded by mu_
  std::thread worker_;
};

}  // namespace quelvo::fs
