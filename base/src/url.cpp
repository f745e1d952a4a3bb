#include "quelvo/base/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace quelvo::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

std::unexpected<UrlError> invalid(std::string message) { return std::unexpected(UrlError{std::move(message)}); }

// Percent-encode sets of the URL Standard, over bytes. Bytes >= 0x80 are
// always encoded.
enum class Set { c0, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::c0: return false;
    case Set::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::special_query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case Set::path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::userinfo:
      return in_set(c, Set::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, std::string_view s, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool forbidden_host_code_point(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---------------------------------------------------------------- IPv4 / IPv6

// One IPv4 part: decimal, 0x hexadecimal, or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // stays "too large" without overflowing
  }
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

Result<std::string, UrlError> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid("IPv4 address with more than four parts");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return invalid("IPv4 address with a part that is not a number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return invalid("IPv4 address part out of range");
  }
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return invalid("IPv4 address out of range");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    std::uint64_t f = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) f *= 256;
    ipv4 += numbers[i] * f;
  }
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return out;
}

Result<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> addr{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid("IPv6 address starts with a single colon");
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return invalid("IPv6 address with too many pieces");
    if (at(p) == ':') {
      if (compress) return invalid("IPv6 address compressed twice");
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && p < in.size() && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return invalid("IPv6 address with an empty IPv4 part");
      p -= length;
      if (piece > 6) return invalid("IPv6 address with an IPv4 part too late");
      int seen = 0;
      while (p < in.size()) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return invalid("IPv6 address with a malformed IPv4 part");
        }
        if (!is_digit(at(p))) return invalid("IPv6 address with a malformed IPv4 part");
        while (is_digit(at(p))) {
          unsigned n = static_cast<unsigned>(at(p) - '0');
          if (!v4) v4 = n;
          else if (*v4 == 0) return invalid("IPv6 address with a leading zero in its IPv4 part");
          else v4 = *v4 * 10 + n;
          if (*v4 > 255) return invalid("IPv6 address with an IPv4 part out of range");
          ++p;
        }
        addr[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(addr[static_cast<std::size_t>(piece)] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return invalid("IPv6 address with a short IPv4 part");
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return invalid("IPv6 address ends with a colon");
    } else if (p < in.size()) {
      return invalid("IPv6 address with an invalid code point");
    }
    addr[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(addr[static_cast<std::size_t>(piece)], addr[static_cast<std::size_t>(*compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid("IPv6 address too short");
  }
  return addr;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // Compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, a[static_cast<std::size_t>(i)], 16);
    out.append(buf, r.ptr);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// -------------------------------------------------------------------- hosts

struct Host {
  std::string text;
  HostKind kind;
};

Result<Host, UrlError> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return invalid("IPv6 address without its closing bracket");
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::unexpected(a.error());
    return Host{serialize_ipv6(*a), HostKind::ipv6};
  }
  if (not_special) {
    for (char c : input) {
      if (c != '%' && forbidden_host_code_point(static_cast<unsigned char>(c)))
        return invalid(std::string("host with a forbidden code point"));
    }
    std::string out;
    append_encoded(out, input, Set::c0);
    return Host{out, out.empty() ? HostKind::empty : HostKind::opaque};
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::unexpected(ascii.error());
  for (char c : *ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return invalid("host with a forbidden code point");
  }
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(v4.error());
    return Host{*v4, HostKind::ipv4};
  }
  return Host{*ascii, HostKind::domain};
}

bool windows_drive_letter(std::string_view s, bool normalized_only) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) {
    std::string l(s);
    std::transform(l.begin(), l.end(), l.begin(), lower);
    return l == ".%2e" || l == "%2e.";
  }
  return s.size() == 6 && (s == "%2e%2e" || s == "%2E%2E" || s == "%2e%2E" || s == "%2E%2e");
}

void shorten_path(Url& u) {
  if (u.scheme == "file" && u.path.size() == 1 && windows_drive_letter(u.path[0], true)) return;
  if (!u.path.empty()) u.path.pop_back();
}

// Appends the segments of `rest` (a path beginning after the authority or
// the scheme) to u.path.
void parse_path(Url& u, std::string_view rest) {
  const bool sp = u.special();
  std::size_t i = 0;
  // A leading slash only starts the path.
  if (!rest.empty() && (rest[0] == '/' || (sp && rest[0] == '\\'))) i = 1;
  std::string buffer;
  for (;; ++i) {
    bool end = i >= rest.size();
    char c = end ? '\0' : rest[i];
    if (end || c == '/' || (sp && c == '\\')) {
      if (double_dot(buffer)) {
        shorten_path(u);
        if (end) u.path.emplace_back();
      } else if (single_dot(buffer)) {
        if (end) u.path.emplace_back();
      } else {
        if (u.scheme == "file" && u.path.empty() && windows_drive_letter(buffer, false)) buffer[1] = ':';
        u.path.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
      continue;
    }
    append_encoded(buffer, std::string_view(&rest[i], 1), Set::path);
  }
}

std::string clean_input(std::string_view in) {
  std::size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) {
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out.push_back(in[i]);
  }
  return out;
}

}  // namespace

std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return special_scheme(scheme); }

std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const auto& s : path) {
    out += '/';
    out += s;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  UErrorCode status = U_ZERO_ERROR;
  static UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                           UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                       &status);
  if (idna == nullptr || U_FAILURE(status)) return invalid("international domain names are not available");
  std::string out(std::max<std::size_t>(domain.size() * 4 + 16, 64), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return invalid("host is not a valid domain");
    // Hyphen placement and DNS lengths are not checked by the URL Standard.
    constexpr uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                                  UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    if ((info.errors & ~kIgnored) != 0) return invalid("host is not a valid domain");
    out.resize(static_cast<std::size_t>(n));
    if (out.empty()) return invalid("host is empty");
    return out;
  }
  return invalid("host is not a valid domain");
}

Result<Url, UrlError> parse(std::string_view raw) {
  const std::string input = clean_input(raw);
  std::string_view in(input);
  Url u;

  // Scheme.
  if (in.empty() || !is_alpha(in[0])) return invalid("URL has no scheme");
  std::size_t i = 1;
  while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
  if (i >= in.size() || in[i] != ':') return invalid("URL has no scheme");
  u.scheme.assign(in.substr(0, i));
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), lower);
  std::string_view rest = in.substr(i + 1);
  const bool sp = u.special();

  // Fragment and query come off the end first: neither may hold the other's mark.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment.emplace();
    append_encoded(*u.fragment, rest.substr(h + 1), Set::fragment);
    rest = rest.substr(0, h);
  }
  std::optional<std::string_view> raw_query;
  auto take_query = [&] {
    if (auto q = rest.find('?'); q != std::string_view::npos) {
      raw_query = rest.substr(q + 1);
      rest = rest.substr(0, q);
    }
  };

  auto is_slash = [&](char c) { return c == '/' || (sp && c == '\\'); };

  if (u.scheme == "file") {
    take_query();
    u.host = "";
    u.host_kind = HostKind::empty;
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      std::string_view after = rest.substr(2);
      std::size_t end = 0;
      while (end < after.size() && !is_slash(after[end])) ++end;
      std::string_view host = after.substr(0, end);
      std::string_view path_part = after.substr(end);
      if (windows_drive_letter(host, false)) {
        path_part = after;  // "file://C:/x": the drive letter is the path's
      } else if (!host.empty()) {
        auto h = parse_host(host, false);
        if (!h) return std::unexpected(h.error());
        u.host = h->text == "localhost" ? "" : h->text;
        u.host_kind = u.host->empty() ? HostKind::empty : h->kind;
      }
      parse_path(u, path_part.empty() || !is_slash(path_part[0]) ? std::string("/").append(path_part) : std::string(path_part));
    } else {
      parse_path(u, rest.empty() || !is_slash(rest[0]) ? std::string("/").append(rest) : std::string(rest));
    }
  } else if (sp || (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/')) {
    take_query();
    // Authority: any number of slashes for special schemes, exactly two otherwise.
    std::size_t k = 0;
    if (sp) {
      while (k < rest.size() && is_slash(rest[k])) ++k;
    } else {
      k = 2;
    }
    std::string_view after = rest.substr(k);
    std::size_t end = 0;
    while (end < after.size() && !is_slash(after[end])) ++end;
    std::string_view authority = after.substr(0, end);
    std::string_view path_part = after.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto colon = info.find(':');
      append_encoded(u.username, info.substr(0, colon), Set::userinfo);
      if (colon != std::string_view::npos) append_encoded(u.password, info.substr(colon + 1), Set::userinfo);
      if (authority.empty()) return invalid("URL has credentials but no host");
    }
    // Port: the last colon outside IPv6 brackets.
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    bool in_brackets = false;
    for (std::size_t p = 0; p < authority.size(); ++p) {
      if (authority[p] == '[') in_brackets = true;
      else if (authority[p] == ']') in_brackets = false;
      else if (authority[p] == ':' && !in_brackets) {
        host_text = authority.substr(0, p);
        port_text = authority.substr(p + 1);
        break;
      }
    }
    if (sp && host_text.empty()) return invalid("URL has no host");
    if (port_text && port_text->empty() == false) {
      std::uint32_t port = 0;
      for (char c : *port_text) {
        if (!is_digit(c)) return invalid("port is not a number");
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return invalid("port is out of range");
      }
      if (auto def = default_port(u.scheme); !def || *def != port) u.port = static_cast<std::uint16_t>(port);
    } else if (port_text && host_text.empty()) {
      return invalid("URL has a port but no host");
    }
    auto h = parse_host(host_text, !sp);
    if (!h) return std::unexpected(h.error());
    u.host = h->text;
    u.host_kind = h->kind;
    if (sp || !path_part.empty()) parse_path(u, sp && path_part.empty() ? std::string_view("/") : path_part);
  } else if (!rest.empty() && rest[0] == '/') {
    take_query();
    parse_path(u, rest);
  } else {
    take_query();
    u.opaque_path.emplace();
    append_encoded(*u.opaque_path, rest, Set::c0);
  }

  if (raw_query) {
    u.query.emplace();
    append_encoded(*u.query, *raw_query, sp ? Set::special_query : Set::query);
  }
  return u;
}

namespace {

// "scheme://user:pass@host:port", the part of a URL a path-absolute
// reference keeps.
std::string authority_prefix(const Url& u) {
  std::string out = u.scheme + ":";
  if (!u.host) return out;
  out += "//";
  if (!u.username.empty() || !u.password.empty()) {
    out += u.username;
    if (!u.password.empty()) out += ":" + u.password;
    out += "@";
  }
  out += *u.host;
  if (u.port) out += ":" + std::to_string(*u.port);
  return out;
}

bool has_scheme(std::string_view in, std::size_t* colon) {
  if (in.empty() || !is_alpha(in[0])) return false;
  std::size_t i = 1;
  while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
  if (i >= in.size() || in[i] != ':') return false;
  *colon = i;
  return true;
}

}  // namespace

// Each kind of reference is turned into the absolute text it stands for and
// handed to the one parser, which already removes dot segments and encodes.
Result<Url, UrlError> parse(std::string_view raw, const Url& base) {
  const std::string input = clean_input(raw);
  std::string_view in(input);
  const bool sp = base.special();
  auto is_slash = [&](char c) { return c == '/' || (sp && c == '\\'); };

  std::size_t colon = 0;
  if (has_scheme(in, &colon)) {
    std::string scheme(in.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), lower);
    std::string_view rest = in.substr(colon + 1);
    // "http:x" against an http base is relative (special schemes only).
    if (!(sp && scheme == base.scheme && (rest.empty() || !is_slash(rest[0])))) return parse(in);
    in = rest;
  }
  if (base.opaque_path) {
    if (!in.empty() && in[0] == '#') {
      std::string text = base.href();
      if (auto h = text.find('#'); h != std::string::npos) text.resize(h);
      return parse(text + std::string(in));
    }
    return invalid("relative URL against a base that cannot be a base");
  }
  if (in.size() >= 2 && is_slash(in[0]) && is_slash(in[1])) return parse(base.scheme + ":" + std::string(in));

  std::string prefix = authority_prefix(base);
  if (!in.empty() && is_slash(in[0])) return parse(prefix + std::string(in));

  std::string path = base.pathname();
  std::string query = base.query ? "?" + *base.query : "";
  if (in.empty()) return parse(prefix + path + query);
  if (in[0] == '?') return parse(prefix + path + std::string(in));
  if (in[0] == '#') return parse(prefix + path + query + std::string(in));
  // Path-relative: the base's path without its last segment, then the reference.
  std::string dir;
  for (std::size_t k = 0; k + 1 < base.path.size(); ++k) dir += "/" + base.path[k];
  return parse(prefix + dir + "/" + std::string(in));
}

bool is_loopback_host(const Url& u) {
  if (!u.host) return false;
  switch (u.host_kind) {
    case HostKind::ipv4: return u.host->starts_with("127.");
    case HostKind::ipv6: return *u.host == "[::1]";
    case HostKind::domain: return *u.host == "localhost";
    default: return false;
  }
}

}  // namespace quelvo::url
