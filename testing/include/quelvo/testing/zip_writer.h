#pragma once
// Builds ZIP archives in memory for tests of archive readers: stored and
// deflate entries under raw names (NUL, "\", "C:", ".." allowed), a wrong
// CRC-32 on demand, flags and methods no reader supports, and deflate
// entries of many zero bytes made without holding them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelvo::testing {

class ZipWriter {
 public:
  struct Options {
    bool deflate = false;
    bool wrong_crc = false;        // the stored CRC-32 is off by one
    bool encrypted_flag = false;   // general-purpose bit 0 set (bytes left plain)
    std::uint16_t method = 0xFFFF;  // a raw method number instead of stored/deflate
    // st_mode with its file-type bits (0100755, 0120777 for a link) in the
    // external attributes; 0 leaves them empty.
    std::uint32_t unix_mode = 0;
  };

  // One entry whose data is `data`; a name ending in "/" is a folder.
  ZipWriter& add(std::string_view raw_name, std::string_view data, const Options& options);
  ZipWriter& add(std::string_view raw_name, std::string_view data) { return add(raw_name, data, Options{}); }
  ZipWriter& add_dir(std::string_view raw_name) { return add(raw_name, "", Options{}); }
  // A deflate entry holding `zeros` zero bytes, compressed on the fly.
  ZipWriter& add_zeros(std::string_view raw_name, std::uint64_t zeros);
  // The same, with headers that claim `declared` bytes instead (a lying bomb).
  ZipWriter& add_zeros(std::string_view raw_name, std::uint64_t zeros, std::uint64_t declared);

  // The archive with its central directory; ZIP64 only for the entry count
  // (entries themselves stay below 4 GiB).
  std::string finish() const;

 private:
  struct Entry {
    std::string name;
    std::uint16_t method;
    std::uint16_t flags;
    std::uint32_t crc;
    std::uint32_t compressed_size;
    std::uint32_t size;
    std::uint32_t offset;
    std::uint32_t unix_mode;
  };
  void put(std::string_view name, std::uint16_t method, std::uint16_t flags, std::uint32_t crc,
           std::uint64_t size, std::string_view payload, std::uint32_t unix_mode = 0);
  std::string body_;
  std::vector<Entry> entries_;
};

}  // namespace quelvo::testing
