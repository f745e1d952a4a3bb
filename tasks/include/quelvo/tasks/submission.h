#pragma once
// The signed submission: a line-oriented manifest of what the person found,
// signed with the device's Ed25519 key, posted with the recognised texts
// beside it; the draft goes once the server has it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/json.h"
#include "quelvo/tasks/client.h"
#include "quelvo/tasks/drafts.h"
#include "quelvo/tasks/stored_texts.h"
#include "quelvo/tasks/submit_body.h"

namespace quelvo::tasks {

enum class Outcome { captured, nothing_to_capture };
std::string_view outcome_text(Outcome o);

enum class NothingReason : std::uint8_t {
  no_new_posts,
  profile_private,
  profile_not_found,
  link_broken,
  post_not_found,
  post_private,
  wrong_profile,
  no_comments,
};
std::string_view reason_text(NothingReason r);
// Exactly one of the eight words; no trimming, case counts.
std::optional<NothingReason> nothing_reason_parse(std::string_view text);

inline constexpr std::string_view kManifestHeader = "QUELVO-TASK-SUBMISSION-V3";
inline constexpr std::size_t kSubmitBodyBudget = 512 * 1024;

struct ManifestInput {
  std::string assignment_id;
  std::string task_id;
  std::string device_id;
  std::string nonce;
  std::string submitted_at;
  std::vector<std::string> files;  // digests, draft order
  std::vector<std::string> links;
  std::string answer;
  Outcome outcome = Outcome::captured;
  std::optional<NothingReason> reason;
};

// The manifest text, or the first failing test's text ("duplicate file", ...).
Result<std::string, std::string> submission_manifest_build(const ManifestInput& in);
// Pure Ed25519 over the exact bytes, standard base64 with padding.
std::string manifest_sign(std::string_view manifest, const std::array<std::uint8_t, 32>& seed);
// Now in UTC, "%Y-%m-%dT%H:%M:%SZ".
std::string utc_timestamp();

std::vector<SubmittedText> texts_for_files(const std::vector<std::string>& files,
                                           const std::vector<StoredText>& stored);
// Halves the longest text (the last of equals) until the body fits the
// budget; drops the list when only empty texts are left and it still does not.
void texts_fit_budget(std::optional<std::vector<SubmittedText>>& texts, std::size_t base_size);

struct SubmitRequest {
  std::string assignment_id;
  std::string task_id;
  std::string nonce;
  Outcome outcome = Outcome::captured;
  std::optional<NothingReason> reason;
  bool without_files = false;
};

struct SubmitIdentity {
  std::array<std::uint8_t, 32> signing_key{};  // the Ed25519 seed
  std::string device_id;
  std::string device_pubkey_b64;
};

struct SubmitOutcome {
  std::optional<json::Value> reply;
  bool already_submitted = false;
};

// Builds, signs and posts the draft's submission; removes the draft when the
// server took it (or had it already) and keeps it on every other failure.
TasksResult<SubmitOutcome> task_submit(const TasksClient& client, const Drafts& drafts, const SubmitIdentity& identity,
                                       const SubmitRequest& request);

}  // namespace quelvo::tasks
