/*
 * Builds ZIP archives in memory, including ones whose headers disagree with their contents. The
 * add methods prepare a payload and call put, which appends a local header and the payload to
 * body_ and records an Entry; finish copies body_ and writes the central directory from those
 * entries. finish changes no state, so more entries can be added after it.
 */
#include "quelvo/testing/zip_writer.h"

#include <zlib.h>

#include <stdexcept>

namespace quelvo::testing {
namespace {

void le16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void le32(std::string& out, std::uint32_t v) {
  le16(out, v & 0xFFFF);
  le16(out, v >> 16);
}

// Raw deflate of what `next` hands out, chunk by chunk, until it answers empty.
template <class Next>
std::string deflate_raw(Next next) {
  z_stream z{};
  // Window bits of -15 select raw deflate without the zlib header and checksum, as ZIP keeps its
  // own CRC.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out;
  char buf[1 << 16];
  for (;;) {
    std::string_view in = next();
    // An empty chunk ends the stream, so `next` must not hand one out midway.
    const int flush = in.empty() ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    // A completely filled buffer means more output may be waiting, so deflate runs again until
    // room is left over.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&z);
  return out;
}

}  // namespace

ZipWriter& ZipWriter::add(std::string_view raw_name, std::string_view data, const Options& o) {
  std::uint32_t crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  if (o.wrong_crc) crc += 1;
  std::uint16_t method = o.deflate ? 8 : 0;
  // 0xFFFF stands for no override. Any method but 8 stores the data as it is: with 12 the header
  // says 12 over plain bytes.
  if (o.method != 0xFFFF) method = o.method;
  std::string payload;
  if (method == 8) {
    bool given = false;
    payload = deflate_raw([&]() -> std::string_view {
      if (given) return {};
      given = true;
      return data;
    });
  } else {
    payload = data;
  }
  put(raw_name, method, o.encrypted_flag ? 1 : 0, crc, data.size(), payload, o.unix_mode);
  return *this;
}

ZipWriter& ZipWriter::add_zeros(std::string_view raw_name, std::uint64_t zeros) {
  return add_zeros(raw_name, zeros, zeros);
}

ZipWriter& ZipWriter::add_zeros(std::string_view raw_name, std::uint64_t zeros, std::uint64_t declared) {
  // One shared 1 MiB block feeds the compressor, so 2.5 MiB of zeros goes in as 1, 1 and 0.5 MiB
  // without being held at once.
  static const std::string chunk(1 << 20, '\0');
  std::uint64_t left = zeros;
  uLong crc = crc32(0, nullptr, 0);
  std::string payload = deflate_raw([&]() -> std::string_view {
    if (left == 0) return {};
    const std::size_t n = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
    left -= n;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(n));
    return std::string_view(chunk.data(), n);
  });
  // The CRC is complete only after deflate_raw has drained the callback. It covers the real zeros,
  // while `declared` goes just into the size fields.
  put(raw_name, 8, 0, static_cast<std::uint32_t>(crc), declared, payload);
  return *this;
}

void ZipWriter::put(std::string_view name, std::uint16_t method, std::uint16_t flags, std::uint32_t crc,
                    std::uint64_t size, std::string_view payload, std::uint32_t unix_mode) {
  // Thrown before body_ is touched, so a refused entry leaves the archive as it was.
  if (size > 0xFFFFFFFFull || payload.size() > 0xFFFFFFFFull) throw std::runtime_error("entry needs ZIP64");
  // The offset is the size of body_ before the local header goes in, which is where that header
  // starts.
  Entry e{std::string(name), method, flags, crc, static_cast<std::uint32_t>(payload.size()),
          static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(body_.size()), unix_mode};
  le32(body_, 0x04034b50);
  le16(body_, 20);  // version needed
  le16(body_, e.flags);
  le16(body_, e.method);
  le16(body_, 0);  // time
  le16(body_, 0x21);  // date: 1980-01-01
  le32(body_, e.crc);
  le32(body_, e.compressed_size);
  le32(body_, e.size);
  le16(body_, static_cast<std::uint32_t>(e.name.size()));
  le16(body_, 0);  // extra
  body_ += e.name;
  body_ += payload;
  entries_.push_back(std::move(e));
}

std::string ZipWriter::finish() const {
  std::string out = body_;
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  for (const Entry& e : entries_) {
    le32(out, 0x02014b50);
    le16(out, 0x031E);  // made by: Unix, 3.0
    le16(out, 20);
    le16(out, e.flags);
    le16(out, e.method);
    le16(out, 0);
    le16(out, 0x21);
    le32(out, e.crc);
    le32(out, e.compressed_size);
    le32(out, e.size);
    le16(out, static_cast<std::uint32_t>(e.name.size()));
    le16(out, 0);  // extra
    le16(out, 0);  // comment
    le16(out, 0);  // disk
    le16(out, 0);  // internal attributes
    // The Unix mode sits in the high half: 0100644 is 0x81A4 and becomes 0x81A40000. The host byte
    // 3 in 0x031E tells readers to take it so.
    le32(out, e.unix_mode << 16);  // external attributes
    le32(out, e.offset);
    out += e.name;
  }
  const auto cd_size = static_cast<std::uint32_t>(out.size() - cd_offset);
  // More entries than 16 bits count: the ZIP64 end record carries the count.
  const bool zip64 = entries_.size() > 0xFFFF;
  if (zip64) {
    const auto record_offset = static_cast<std::uint32_t>(out.size());
    auto le64 = [&](std::uint64_t v) {
      le32(out, static_cast<std::uint32_t>(v));
      le32(out, static_cast<std::uint32_t>(v >> 32));
    };
    le32(out, 0x06064b50);
    // The size leaves out the signature and this field itself: 56 - 12 = 44.
    le64(44);
    le16(out, 45);
    le16(out, 45);
    le32(out, 0);
    le32(out, 0);
    le64(entries_.size());
    le64(entries_.size());
    le64(cd_size);
    le64(cd_offset);
    // The locator leads a reader from the end of the archive back to the ZIP64 record.
    le32(out, 0x07064b50);
    le32(out, 0);
    le64(record_offset);
    le32(out, 1);
  }
  // 0xFFFF sends the reader to the ZIP64 record: 65536 entries write that marker, while 65535 are
  // still counted here directly.
  const std::uint32_t count = zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries_.size());
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, count);
  le16(out, count);
  le32(out, cd_size);
  le32(out, cd_offset);
  le16(out, 0);
  return out;
}

}  // namespace quelvo::testing
