// The model hub: where a file at a pinned commit lives, and its bytes.
#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "quelvo/base/log.h"
#include "quelvo/base/url.h"
#include "quelvo/base/utf8.h"
#include "quelvo/model_fetch/model_fetch.h"

#ifndef QUELVO_MODEL_HUB
#define QUELVO_MODEL_HUB "https://hub.quelvo-models.example"
#endif

namespace quelvo::model_fetch {

namespace {

constexpr std::string_view kTarget = "quelvo_app_ui_lib::commands::model_weights";

http::Client hub_agent() {
  http::ClientOptions o;
  o.user_agent = "quelvo-lite/0.1.0";
  o.connect_timeout = std::chrono::seconds(15);
  o.idle_timeout = std::chrono::seconds(30);
  o.timeout = std::chrono::milliseconds(0);
  // No overall time-out: a large model on a slow link takes what it takes,
  // but a host that only trickles does not hold the download for ever.
  o.rate_floor = http::kDownloadRateFloor;
  o.follow_redirects = false;
  return http::Client(o);
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Unsigned decimal with an optional leading '+', no overflow.
std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and passes; a 6
    // makes the limit 1844674407370955160, so the text is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The address as base's URL layer serialises it (a space goes out as %20).
Result<std::string, ModelFetchError> serialise(const std::string& address) {
  auto u = url::parse(address);
  if (!u) return fail(ModelFetchError::transient(fmt::format("bad URL {}: {}", address, u.error().message)));
  return u->href();
}

}  // namespace

// Takes any base address, which lets model_hub_client_new and model_hub_endpoint share one set of
// timeouts and redirect rules.
ModelHubClient model_http_client(std::string base) {
  return ModelHubClient{strip_trailing_slashes(std::move(base)), hub_agent()};
}

ModelHubClient model_hub_client_new() { return model_http_client(QUELVO_MODEL_HUB); }

ModelHubClient model_hub_endpoint() {
  // getenv needs a terminated string, which the temporary copy provides; it lives until the call
  // has returned.
  const char* raw = std::getenv(std::string(kEndpointVar).c_str());
  if (raw == nullptr || !utf8::is_valid(raw)) return model_hub_client_new();
  std::string value(raw);
  if (value.starts_with("http://") || value.starts_with("https://")) {
    std::string address = strip_trailing_slashes(value);
    log::info(kTarget, "model weights: using mirror {}", address);
    return model_http_client(address);
  }
  // A blank value is treated like an unset variable: the default hub is used without a warning.
  if (!utf8::is_blank(value)) {
    log::warn(kTarget, "QUELVO_MODEL_ENDPOINT={} is not an http(s) URL; falling back to the Hub", value);
  }
  return model_hub_client_new();
}

// Looks through the semicolon-separated parts for the first that starts with "t=" and answers its
// seconds plus one. For `"api";r=0;t=55` the parts `"api"` and `r=0` are passed over and the
// answer is 56. A missing header, no such part, or a number read_unsigned refuses gives 301.
std::uint64_t ratelimit_reset_secs(std::optional<std::string_view> header) {
  constexpr std::uint64_t kDefault = 301;
  if (!header) return kDefault;
  std::string_view rest = *header;
  while (true) {
    auto semi = rest.find(';');
    // On the last part `semi` is npos, and substr then takes everything that remains, so a header
    // without semicolons is still examined once.
    std::string_view part = trim(rest.substr(0, semi));
    if (part.starts_with("t=")) {
      auto n = read_unsigned(trim(part.substr(2)));
      if (!n) return kDefault;
      // A window at the very end of the range still waits (saturating).
      return *n == std::numeric_limits<std::uint64_t>::max() ? *n : *n + 1;
    }
    if (semi == std::string_view::npos) return kDefault;
    rest = rest.substr(semi + 1);
  }
}

// Asks the hub for the file and maps the status to a download address or an error kind. The
// branches run in order: redirects and 200 are taken out first, so `status < 400` catches only
// what is left below 400, such as 204. The caller gets the address to pass to hub_fetch_range; no
// body is read here.
Result<ResolvedFile, ModelFetchError> hub_resolve(const ModelHubClient& client, std::string_view repo,
                                                  std::string_view revision, std::string_view filename) {
  const std::string address = fmt::format("{}/{}/resolve/{}/{}", client.base, repo, revision, filename);
  const std::string where = fmt::format("{}@{}/{}", repo, revision, filename);
  auto target = QUELVO_TRY(serialise(address));
  http::Request req;
  req.url = target;
  req.follow_redirects = false;
  // Only the head is needed: a 200 is the file itself, fetched later by range.
  auto opened = client.agent.open(std::move(req));
  if (!opened) return fail(ModelFetchError::transient(opened.error().message));
  const http::ResponseHead head = opened->head();
  const int status = head.status;

  ResolvedFile out;
  if (status >= 300 && status <= 399) {
    auto location = head.header("location");
    if (!location) return fail(ModelFetchError::transient(fmt::format("{} from {} without Location", status, address)));
    std::string loc(*location);
    if (loc.starts_with("http://") || loc.starts_with("https://")) {
      out.url = loc;
    } else {
      // A relative Location such as "/files/x" is resolved against the address that was requested,
      // since ResolvedFile needs a complete URL.
      auto base = url::parse(target);
      if (!base) return fail(ModelFetchError::transient(fmt::format("bad Location {}: {}", loc, base.error().message)));
      auto resolved = url::parse(loc, *base);
      if (!resolved) {
        return fail(ModelFetchError::transient(fmt::format("bad Location {}: {}", loc, resolved.error().message)));
      }
      out.url = resolved->href();
    }
  } else if (status == 200) {
    out.url = target;
  } else if (status < 400) {
    return fail(ModelFetchError::unexpected_status(static_cast<std::uint16_t>(status), address));
  } else if (status == 401) {
    auto code = head.header("x-error-code");
    // Both cases arrive as 401, and only the header value "GatedRepo" tells a gated repository
    // from one that is gone or private.
    if (code && *code == "GatedRepo") return fail(ModelFetchError::repository_gated(std::string(repo)));
    return fail(ModelFetchError::repository_gone(std::string(repo)));
  } else if (status == 403) {
    return fail(ModelFetchError::signature_expired());
  } else if (status == 404) {
    return fail(ModelFetchError::file_not_found(where));
  } else if (status == 429) {
    return fail(ModelFetchError::rate_limited(ratelimit_reset_secs(head.header("ratelimit"))));
  } else if (status == 408 || status >= 500) {
    return fail(ModelFetchError::transient(fmt::format("HTTP {}", status)));
  } else {
    return fail(ModelFetchError::unexpected_status(static_cast<std::uint16_t>(status), where));
  }
  // Reached only after a redirect or a 200. A header that is absent or not a plain decimal leaves
  // `upstream_size` empty and does not fail the resolve.
  if (auto size = head.header("x-linked-size")) out.upstream_size = read_unsigned(*size);
  return out;
}

// Opens the file's bytes from `offset` and hands the open stream to the caller. Errors use the
// same kinds as hub_resolve, except that 401 and 404 have no kind of their own here and come out
// as unexpected_status.
Result<http::Stream, ModelFetchError> hub_fetch_range(const ModelHubClient& client, const std::string& address,
                                                      std::uint64_t offset) {
  http::Request req;
  req.url = QUELVO_TRY(serialise(address));
  req.follow_redirects = false;
  // A start from zero sends no Range header, so a plain 200 is the normal answer to it.
  if (offset != 0) req.headers.push_back(http::range_from(offset));
  auto opened = client.agent.open(std::move(req));
  if (!opened) return fail(ModelFetchError::transient(opened.error().message));
  const int status = opened->head().status;
  // A redirect's body is not the file: written at offset 0 it would pass for
  // model bytes, and past it look like an ignored range.
  if (status >= 300 && status <= 399) {
    return fail(ModelFetchError::unexpected_status(static_cast<std::uint16_t>(status), "cdn"));
  }
  if (status < 400) {
    // When resuming, only 206 proves that the body starts at `offset`. A 200 carries the file from
    // its first byte, and appending that to the part already held would corrupt it.
    if (offset != 0 && status != 206) return fail(ModelFetchError::range_ignored());
    return std::move(*opened);
  }
  if (status == 403) return fail(ModelFetchError::signature_expired());
  if (status == 429) return fail(ModelFetchError::rate_limited(ratelimit_reset_secs(opened->head().header("ratelimit"))));
  if (status == 408 || status >= 500) return fail(ModelFetchError::transient(fmt::format("HTTP {} from CDN", status)));
  return fail(ModelFetchError::unexpected_status(static_cast<std::uint16_t>(status), "cdn"));
}

}  // namespace quelvo::model_fetch
