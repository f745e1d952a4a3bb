/*
 * Gives tests raw access to the disk and the log, going around the store's own writing code.
 * put_unit hashes the bytes, derives the path from the result and writes the file, so name and
 * content agree; a test that wants a bad unit calls cid_of, unit_path and write_file itself with
 * differing bytes.
 */
#pragma once
// Fixtures for the holder's tests: a temporary store folder, a log sink that
// keeps its lines, and unit files with their identifiers.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "quelvo/store_holder/cid.h"
#include "quelvo/store_holder/config.h"

namespace quelvo::store_holder::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("quelvo-holder-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload does not throw on a file system error, which matters in a
    // destructor; a folder that cannot be removed is left behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class LogLines final : public HolderLogSink {
 public:
  std::string_view name() const override { return "LogLines"; }
  void info(std::string_view t) override { add("info", t); }
  void warn(std::string_view t) override { add("warn", t); }
  // Returns a copy made under the lock, so has() can search it without holding the mutex.
  std::vector<std::string> lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Matches any part of a line, level included: a needle may start with "warn " to pin the level
  // or leave it out.
  bool has(std::string_view needle) const {
    for (const auto& l : lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard l(mu_);
    lines_.clear();
  }

 private:
  void add(std::string_view level, std::string_view t) {
    std::lock_guard l(mu_);
    lines_.push_back(std::string(level) + " " + std::string(t));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Creates missing parent folders and replaces earlier content.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string.
inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline Cid cid_of(std::string_view bytes) {
  UnitTree t;
  t.feed(bytes);
  return std::move(t).finish().value();
}

// Writes `bytes` as a unit file in its own drawer; answers its identifier.
inline Cid put_unit(const std::filesystem::path& root, std::string_view bytes) {
  Cid c = cid_of(bytes);
  write_file(unit_path(root, c), bytes);
  return c;
}

}  // namespace quelvo::store_holder::testing
