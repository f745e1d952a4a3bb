/*
 * Turns a ModelFetchError's kind into three answers: a fixed identifier from code(), a yes or no
 * from retryable(), and a sentence from text(). The fields are shared between kinds, so the kind
 * must be set before they mean anything: `number` holds seconds for rate_limited but bytes for
 * oversized, and `text_b` is read for hash_mismatch alone. A new kind needs a case in code() and
 * text().
 */
#include <fmt/format.h>

#include "quelvo/model_fetch/model_fetch.h"

namespace quelvo::model_fetch {

using K = ModelFetchError::Kind;

std::string_view ModelFetchError::code() const {
  switch (kind) {
    case K::signature_expired: return "signature_expired";
    case K::rate_limited: return "rate_limited";
    case K::repository_gone: return "repository_gone";
    case K::repository_gated: return "repository_gated";
    case K::file_not_found: return "file_not_found";
    case K::hash_mismatch: return "hash_mismatch";
    case K::range_ignored: return "range_ignored";
    case K::oversized: return "oversized";
    case K::unexpected_status: return "unexpected_status";
    case K::transient: return "transient";
    case K::io: return "io";
    case K::manifest: return "manifest";
    case K::cancelled: return "cancelled";
  }
  // Reached only when `kind` holds a value outside the cases above; such an error is reported
  // under the same identifier as K::transient.
  return "transient";
}

// Lists the kinds that refuse a retry, so a kind added later counts as retryable until it is named
// here. Today the default covers hash_mismatch, io and signature_expired as well as the network
// kinds.
bool ModelFetchError::retryable() const {
  switch (kind) {
    case K::repository_gone:
    case K::repository_gated:
    case K::file_not_found:
    case K::manifest:
    case K::cancelled:
      return false;
    default:
      return true;
  }
}

std::string ModelFetchError::text() const {
  switch (kind) {
    case K::signature_expired: return "signed CDN URL expired (403) \u2014 re-resolve required";
    case K::rate_limited: return fmt::format("rate limited; window resets in {}s", number);
    case K::repository_gone: return fmt::format("repository gone or private: {} (401, no x-error-code)", text_a);
    case K::repository_gated: return fmt::format("repository is gated: {}", text_a);
    case K::file_not_found: return fmt::format("file not found at pinned revision: {}", text_a);
    case K::hash_mismatch: return fmt::format("sha256 mismatch: manifest said {}, bytes hashed to {}", text_a, text_b);
    case K::range_ignored: return "server ignored Range (200, not 206) \u2014 restarting from zero";
    case K::oversized: return fmt::format("oversized response: expected {} bytes, server sent more", number);
    case K::unexpected_status: return fmt::format("unexpected status {} from {}", status, text_a);
    case K::transient: return fmt::format("transient network failure: {}", text_a);
    case K::io: return fmt::format("io: {}", text_a);
    case K::manifest: return fmt::format("manifest: {}", text_a);
    case K::cancelled: return "cancelled";
  }
  return {};
}

}  // namespace quelvo::model_fetch
