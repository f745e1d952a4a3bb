// The install drain: every pending bundle of one source, with retries.

#include "quelvo/asset_sync/asset_sync.h"
#include "quelvo/base/log.h"

namespace quelvo::asset_sync {
namespace {
constexpr std::string_view kTarget = "asset_sync";
// Counts the first try, so a bundle waits at most twice.
constexpr int kAttempts = 3;
}  // namespace

Result<std::vector<DrainOutcome>, InstallError> install_with_retry(Installer& installer) {
  std::vector<DrainOutcome> outcomes;
  BundleSource& source = *installer.source;
  for (;;) {
    auto pending = source.poll_pending();
    if (!pending) return fail(std::move(pending).error());
    if (!*pending) return outcomes;
    const StagedBundle& staged = **pending;

    for (int n = 1;; ++n) {
      auto r = install_bundle(installer, staged);
      if (r) {
        QUELVO_TRY_VOID(source.ack(staged.bundle_id));
        outcomes.emplace_back(staged.bundle_id, std::move(*r));
        break;
      }
      const InstallError& e = r.error();
      if (is_transient(e) && n < kAttempts) {
        const int wait = 1 << (n - 1);
        log::warn(kTarget, "asset-sync: transient install error for '{}' (attempt {}/{}): {} \u2014 retrying in {}s",
                  staged.bundle_id, n, kAttempts, e.text(), wait);
        installer.clock->sleep_for(std::chrono::seconds(wait));
        continue;
      }
      if (n >= 2)
        log::error(kTarget, "asset-sync: install '{}' giving up after {} attempts: {}", staged.bundle_id, n, e.text());
      if (auto nk = source.nack(staged.bundle_id, e.text()); !nk)
        log::error(kTarget, "asset-sync: nack of '{}' failed after install error: {} (original: {})", staged.bundle_id,
                   nk.error().text(), e.text());
      outcomes.emplace_back(staged.bundle_id, std::move(r).error());
      break;
    }
  }
}

}  // namespace quelvo::asset_sync
