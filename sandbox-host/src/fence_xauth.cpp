/*
 * Rewrites X cookie entries so that they match whatever the host name is. Reader eats its view
 * from the front: a big-endian 16-bit family, then four strings, each behind a 16-bit length.
 * Entries for the wanted display are written out again with the wildcard family and an empty
 * address, and the others are dropped.
 */
#include "fence_xauth.h"

namespace quelvo::sandbox_host::detail {

namespace {

constexpr unsigned kFamilyWild = 0xffff;

struct Reader {
  std::string_view in;
  bool ok = true;
  unsigned u16() {
    // A short read clears ok for good, so the caller can read a whole entry and test once.
    if (in.size() < 2) return ok = false, 0;
    unsigned v = (static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1]);
    in.remove_prefix(2);
    return v;
  }
  std::string_view counted() {
    unsigned n = u16();
    if (!ok || in.size() < n) return ok = false, std::string_view{};
    auto v = in.substr(0, n);
    in.remove_prefix(n);
    return v;
  }
};

void put_u16(std::string& out, unsigned v) {
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}
void put_counted(std::string& out, std::string_view v) {
  put_u16(out, static_cast<unsigned>(v.size()));
  out += v;
}

}  // namespace

std::optional<std::string> wildcard_xauthority(std::string_view xauthority, std::string_view number) {
  Reader r{xauthority};
  std::string out;
  while (!r.in.empty()) {
    r.u16();  // family
    r.counted();  // address
    auto num = r.counted();
    auto name = r.counted();
    auto data = r.counted();
    if (!r.ok) return std::nullopt;
    if (num != number) continue;
    put_u16(out, kFamilyWild);
    put_counted(out, "");
    put_counted(out, num);
    put_counted(out, name);
    put_counted(out, data);
  }
  return out;
}

std::string display_number(std::string_view display) {
  if (display.size() < 2 || display.front() != ':') return {};
  // For ":99.0" the dot is at index 3, so two characters are taken, "99"; without a dot the rest
  // is taken.
  auto number = display.substr(1, display.find('.') == std::string_view::npos ? std::string_view::npos
                                                                               : display.find('.') - 1);
  for (char c : number)
    if (c < '0' || c > '9') return {};
  return std::string(number);
}

}  // namespace quelvo::sandbox_host::detail
