#pragma once
// Absolute URLs parsed and serialised the way the URL Standard (WHATWG) does,
// so stored links compare equal exactly when a browser would treat them as
// the same, and hosts are the ones a browser would connect to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/result.h"

namespace quelvo::url {

enum class HostKind { domain, ipv4, ipv6, opaque, empty };

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised (IPv6 in brackets); none for "mailto:x"
  HostKind host_kind = HostKind::empty;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  // Either a list of segments or, for non-special URLs without a slash after
  // the scheme ("mailto:a@b"), one opaque path.
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // The URL Standard's serialisation ("href").
  std::string href() const;
  // Path as serialised ("/a/b", or the opaque path).
  std::string pathname() const;
};

struct UrlError {
  std::string message;  // what made the input no URL
};

// Parses `input` as an absolute URL (no base).
Result<Url, UrlError> parse(std::string_view input);
// Parses `input` as a URL reference against `base` ("../x", "/x", "?q",
// "#f", "//host/x" or an absolute URL), as the URL Standard resolves an href.
Result<Url, UrlError> parse(std::string_view input, const Url& base);

// The domain-to-ASCII step on its own (UTS #46 processing, non-transitional,
// hyphen and length checks off, as the URL Standard asks).
Result<std::string, UrlError> domain_to_ascii(std::string_view domain);

// Whether the URL's host is this machine's loopback: 127.0.0.0/8, [::1] or
// "localhost". Plain http:// is taken only for such hosts, so a bearer never
// crosses the network in the clear.
bool is_loopback_host(const Url& u);
// `value` for a query's name or value: every byte but the unreserved
// characters (A-Z a-z 0-9 - . _ ~) as %XX with upper-case hex.
std::string encode_query_value(std::string_view value);

// Default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace quelvo::url
