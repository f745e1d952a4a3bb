#pragma once
// The shared signed-payload state of the desktop application and the
// commands that reach it: verify_signed_envelope and
// signed_payload_replay_log_len. Also the reader of an asset bundle's grant
// out of a verified envelope.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "quelvo/base/clock.h"
#include "quelvo/base/json.h"
#include "quelvo/base/result.h"
#include "quelvo/records/asset_bundle.h"
#include "quelvo/records/envelope.h"
#include "quelvo/signed_payload/replay_log.h"

namespace quelvo::signed_payload {

// The shared replay log of the verify command and bundle delivery's
// installer; lives until exit.
struct SignedPayloadState {
  std::shared_ptr<ReplayLog> replay_log;
};

// Where the application keeps its SignedPayloadState: empty until
// init_signed_payload succeeds, then set for good.
class SignedPayloadSlot {
 public:
  std::shared_ptr<SignedPayloadState> get() const;

 private:
  friend Result<void, std::string> init_signed_payload(SignedPayloadSlot& slot,
                                                       const Result<std::filesystem::path, std::string>& data_dir,
                                                       const Clock& clock);
  mutable std::mutex mu_;
  std::mutex init_mu_;                         // serialises init_signed_payload
  std::shared_ptr<SignedPayloadState> state_;  // guarded by mu_
};

// Opens (creating the folder and file when missing) the replay log in
// `data_dir`/tavro_runtime.db, prunes expired nonces (a failed prune is only
// a warning) and fills `slot`. A filled slot is left alone and answers
// success. Failures answer the text that the boot logs; the boot goes on
// without the state. `data_dir` is the resolver's answer for the application
// data folder, its error text handed on as it is.
Result<void, std::string> init_signed_payload(SignedPayloadSlot& slot,
                                              const Result<std::filesystem::path, std::string>& data_dir,
                                              const Clock& clock = system_clock());

// The answer when the slot is empty.
inline constexpr std::string_view kStateMissing = "signed-payload state not initialised";

// Reads `envelope_json` (one envelope, only white space after it), verifies it
// with `pinned_key` against the shared log, and answers its summary. Errors
// are texts: the reader's own (the "malformed JSON" prefix goes only to the
// log), kStateMissing, or the EnvelopeError's text.
Result<records::EnvelopeSummary, std::string> verify_signed_envelope(const SignedPayloadState* state,
                                                                     std::span<const std::uint8_t> pinned_key,
                                                                     std::string_view envelope_json,
                                                                     const Clock& clock = system_clock());

// The number of rows in the shared log.
Result<std::uint64_t, std::string> signed_payload_replay_log_len(const SignedPayloadState* state);

// The envelope's `capabilities` read as an asset bundle's grant (object or array form,
// strict types, unknown members skipped). The error is the JSON reader's,
// for callers to put into their own messages.
Result<records::AssetBundleCapabilities, json::Error> parse_asset_bundle_capabilities(
    const records::SignedEnvelope& envelope);

}  // namespace quelvo::signed_payload
