/*
 * Opens the replay log at start-up and hands it, through the slot, to the commands that verify an
 * envelope or count the recorded nonces. init_signed_payload opens and prunes the log before it
 * publishes the state, so get() gives either nothing or a log ready for use. The commands take a
 * state pointer that may be null, and turn the errors of the reader, the verifier and the log into
 * plain texts.
 */
#include "quelvo/signed_payload/commands.h"

#include <system_error>

#include "quelvo/base/log.h"
#include "quelvo/signed_payload/verify.h"

namespace quelvo::signed_payload {
namespace {
constexpr std::string_view kTarget = "quelvo_app_ui_lib::commands::signed_payload";
}  // namespace

// Returns a copy of the pointer, so the caller's state outlives the lock. mu_ is not recursive:
// call this without holding it.
std::shared_ptr<SignedPayloadState> SignedPayloadSlot::get() const {
  std::lock_guard lock(mu_);
  return state_;
}

Result<void, std::string> init_signed_payload(SignedPayloadSlot& slot,
                                              const Result<std::filesystem::path, std::string>& data_dir,
                                              const Clock& clock) {
  // Held through the whole opening, so two callers cannot both open the log; get() needs just mu_
  // and does not wait for the disk.
  std::lock_guard init(slot.init_mu_);
  if (slot.get()) return {};
  if (!data_dir) return fail(data_dir.error());

  std::error_code ec;
  const bool exists = std::filesystem::exists(*data_dir, ec);
  // An error from exists() is not final: the folder is then created, and the result of that call
  // decides.
  if (ec || !exists) {
    std::filesystem::create_directories(*data_dir, ec);
    if (ec) return fail(ec.message());
  }
  const std::filesystem::path path = *data_dir / kReplayDatabaseName;
  auto log = open_replay_log_at(path);
  if (!log) {
    const std::string text = log.error().text();
    log::error(kTarget, "ReplayLog open failed at {}: {}", path.string(), text);
    return fail(text);
  }
  if (auto pruned = purge_expired_nonces(**log, clock); !pruned) {
    log::warn(kTarget, "ReplayLog initial prune failed: {}", pruned.error().text());
  }
  {
    std::lock_guard lock(slot.mu_);
    slot.state_ = std::make_shared<SignedPayloadState>(SignedPayloadState{std::shared_ptr<ReplayLog>(std::move(*log))});
  }
  log::info(kTarget, "signed-payload verifier initialised (replay log at {})", path.string());
  return {};
}

Result<records::EnvelopeSummary, std::string> verify_signed_envelope(const SignedPayloadState* state,
                                                                     std::span<const std::uint8_t> pinned_key,
                                                                     std::string_view envelope_json,
                                                                     const Clock& clock) {
  // Read before the state is looked at, so malformed text gets the reader's error even when the
  // state is missing.
  auto envelope = records::read_signed_envelope(envelope_json);
  if (!envelope) {
    const std::string text = envelope.error().text();
    log::warn(kTarget, "verify_signed_envelope: malformed JSON: {}", text);
    return fail(text);
  }
  if (!state || !state->replay_log) return fail(std::string(kStateMissing));
  auto verified = verify_envelope(*envelope, pinned_key, *state->replay_log, clock);
  if (!verified) {
    const std::string text = verified.error().text();
    log::warn(kTarget, "verify_signed_envelope rejected: {}", text);
    return fail(text);
  }
  return records::summarize_envelope(*verified);
}

Result<std::uint64_t, std::string> signed_payload_replay_log_len(const SignedPayloadState* state) {
  if (!state || !state->replay_log) return fail(std::string(kStateMissing));
  auto n = replay_log_len(*state->replay_log);
  if (!n) return fail(n.error().text());
  return *n;
}

Result<records::AssetBundleCapabilities, json::Error> parse_asset_bundle_capabilities(
    const records::SignedEnvelope& envelope) {
  // No signature, time or nonce is checked here; callers verify the envelope first.
  return records::parse_asset_bundle_capabilities(envelope.capabilities);
}

}  // namespace quelvo::signed_payload
