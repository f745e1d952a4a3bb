#pragma once
// The holder's file helpers: a state file is written whole or not at all
// (AtomicFile), a finished download is moved into place durably, and a folder
// is swept of everything but what it must keep.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/result.h"

namespace quelvo::store_holder {

// A file-system failure: errno (0 for the holder's own texts) and its text.
struct IoError {
  int os_error = 0;
  std::string message;

  // The kind's identifier, as in "PermissionDenied", "NotFound".
  std::string_view kind_id() const;
  // The kind in words, as in "permission denied", "no storage space".
  std::string_view kind_words() const;
  static IoError from_errno(int e, std::string_view what);
  static IoError own(std::string text) { return IoError{0, std::move(text)}; }
  // How a failed start-up is shown: "io: " and the text.
  std::string display() const { return "io: " + message; }
};

using IoResult = Result<void, IoError>;

// A file under a temporary name "<tmp>/<stem>.part" until commit() moves it
// over the target. Dropped uncommitted, it leaves the .part file for the
// start-up sweep.
class AtomicFile {
 public:
  static Result<AtomicFile, IoError> create(const std::filesystem::path& target, const std::filesystem::path& tmp_dir,
                                            std::string_view stem);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  IoResult write(std::span<const std::uint8_t> bytes);
  IoResult write(std::string_view bytes) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  IoResult commit();

  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  AtomicFile(int fd, std::filesystem::path temp, std::filesystem::path target);
  int fd_ = -1;
  bool committed_ = false;
  std::filesystem::path temp_;
  std::filesystem::path target_;
};

IoResult write_atomic(const std::filesystem::path& target, const std::filesystem::path& tmp_dir, std::string_view stem,
                      std::string_view bytes);
// Flushes `from`, renames it over `to` (creating to's folder) and flushes that folder.
IoResult durable_rename(const std::filesystem::path& from, const std::filesystem::path& to);
// Flushes a folder; a "permission denied" from the platform counts as done.
IoResult sync_folder(const std::filesystem::path& dir);
// Deletes every direct entry not named in `keep` that can be deleted as a
// file; answers the bytes of what was deleted. Never fails.
std::uint64_t sweep_folder(const std::filesystem::path& dir, const std::vector<std::string>& keep);

// Creates a folder and its parents.
IoResult create_folders(const std::filesystem::path& dir);

}  // namespace quelvo::store_holder
