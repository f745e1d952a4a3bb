#include "quelvo/base/hashed_writer.h"

#include "quelvo/base/fd_lines.h"
#include "quelvo/base/threads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quelvo::fs {

HashedWriter::HashedWriter(int fd, std::uint64_t offset, crypto::Sha256& hash)
    : fd_(fd),
      start_(offset),
      at_(offset),
      written_back_(offset),
      hash_(hash),
      bufs_{std::vector<char>(kBuffer), std::vector<char>(kBuffer)} {
  // Without the thread the pieces are hashed inline, in hash_behind.
  if (auto started = threads::start_thread("hashed-writer", [this] { run(); })) worker_ = std::move(*started);
}

HashedWriter::~HashedWriter() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

std::expected<void, int> HashedWriter::commit(std::size_t n) {
  fill_ += n;
  if (fill_ < kBuffer) return {};
  return write_gathered();
}

std::expected<void, int> HashedWriter::finish() {
  if (fill_ == 0) return {};
  return write_gathered();
}

std::expected<void, int> HashedWriter::write_gathered() {
  const char* data = bufs_[next_].data();
  const std::size_t n = fill_;
  fill_ = 0;
  if (!fdio::write_all(fd_, std::string_view(data, n))) return std::unexpected(errno);
  hash_behind(data, n);
  next_ ^= 1;
  at_ += n;
  if (at_ - written_back_ >= kWritebackStep) {
    // Only a start: the data reach the disk at the caller's flush.
    (void)::sync_file_range(fd_, static_cast<off_t>(written_back_), static_cast<off_t>(at_ - written_back_),
                            SYNC_FILE_RANGE_WRITE);
    written_back_ = at_;
  }
  return {};
}

// Waits for the piece handed over before (the other buffer), then hands over
// this one, whose bytes stay as they are until the next commit or the end.
void HashedWriter::hash_behind(const char* data, std::size_t size) {
  if (!worker_.joinable()) {
    hash_.update({reinterpret_cast<const std::uint8_t*>(data), size});
    return;
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return piece_ == nullptr; });
  piece_ = data;
  piece_size_ = size;
  cv_.notify_all();
}

void HashedWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return piece_ != nullptr || stop_; });
    if (piece_ == nullptr) return;  // stopped, nothing left
    const char* data = piece_;
    const std::size_t size = piece_size_;
    lock.unlock();
    hash_.update({reinterpret_cast<const std::uint8_t*>(data), size});
    lock.lock();
    piece_ = nullptr;
    cv_.notify_all();
  }
}

}  // namespace quelvo::fs
