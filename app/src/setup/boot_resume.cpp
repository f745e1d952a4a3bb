/*
 * Claims the runtime for this machine at boot and then starts compute, unless the claim's verdict
 * or a change made in the meantime says otherwise. The step functions fetch the lease from the App
 * and do nothing when there is none. The claim itself runs on the blocking pool and shares
 * ownership of the lease, so the state outlives the boot sequence that queued it.
 */
#include "setup/boot_resume.h"

#include <quelvo/base/log.h>

#include <thread>

#include "commands/compute_lifecycle.h"
#include "core/broker_stop.h"
#include "context/config.h"
#include "core/fenrow/channel.h"
#include "core/runtime_claim.h"
#include "core/runtime_watch.h"
#include "lib/app.h"
#include "lib/runtime.h"
#include "setup/boot.h"
#include "lib/threads.h"

namespace quelvo::app {

namespace cl = commands;

void boot_resume_after_claim(const std::shared_ptr<core::LeaseState>& lease) {
  core::LeaseState& s = *lease;
  core::Compute& c = s.compute();
  // Blocks through the retries, so this function must stay off the runtime's async workers.
  const auto outcome = core::claim_runtime_with_retries(s, core::kBootClaimPolicy);
  // Runs for every verdict, before the early returns below.
  core::claim_refusal_note(s, outcome.verdict, outcome.status);
  switch (outcome.verdict) {
    case core::ClaimVerdict::Accepted: log::info(kSetupTarget, "boot resume: claim accepted — starting"); break;
    case core::ClaimVerdict::Refused:
      log::warn(kSetupTarget,
                "boot resume: not starting — server refused this session with HTTP {}; waiting for an accepted claim "
                "or a successful sign-in",
                outcome.status.value_or(0));
      return;
    // Unlike Refused, this falls through to the checks and the start below.
    case core::ClaimVerdict::Unauthorized:
      log::info(kSetupTarget,
                "boot resume: claim still unauthorised — no fresh bearer in time; starting (a 401 is about the token, "
                "not the account)");
      break;
    // The thread's lambda holds a shared pointer to the compute object, because this function
    // returns while the thread may still be waiting.
    case core::ClaimVerdict::HeldElsewhere: {
      log::info(kSetupTarget,
                "boot resume: not starting yet — another runtime holds the worker; waiting for it to let go (etap 2)");
      // Without its thread the watch still reads the lease and acts on it.
      (void)start_detached("etap2-boot-yield",
                           [compute = c.shared_from_this()] { (void)core::yield_to_other_runtime(*compute); });
      s.deps.poke_runtime_watch();
      return;
    }
    case core::ClaimVerdict::NoVerdict:
      log::info(kSetupTarget, "boot resume: no verdict from the server — starting (offline-first)");
      break;
  }
  // The user, the account or a remote stop may have changed things while the claim was being
  // retried, so these are read again right before starting.
  if (!cl::user_intent_is_start(c) || cl::is_pairing_removed(c) || cl::is_remote_stop_pending(c)) {
    log::info(kSetupTarget, "boot resume: not starting — intent, pairing or a remote stop changed while the claim was out");
    return;
  }
  auto started = cl::compute_user_start(c, core::StartCause::BootResume);
  if (started) {
    log::info(kSetupTarget, "boot resume: compute restarted");
  } else {
    log::warn(kSetupTarget, "boot resume: compute_user_start failed: {}; the user can start it from the tray or the app",
              started.error());
  }
}

void runtime_watch_boot_step(App& app) {
  // Without a lease there is nothing to watch, so the step is a no-op.
  if (auto lease = app.lease.get()) core::runtime_watch_boot(lease);
}

void start_signal_channel_step(App& app) {
  auto lease = app.lease.get();
  if (!lease) return;
  core::fenrow::ChannelSettings settings;
  settings.service_domain = std::string(config::service_domain_primary());
  settings.ca_file = app.signal_ca_file;
  settings.loopback_hosts = app.signal_loopback_hosts;
  core::fenrow::start_signal_channel(lease, std::move(settings));
}

void boot_resume_after_claim_step(App& app) {
  auto lease = app.lease.get();
  if (!lease) return;
  // The claim waits up to 20 s for a bearer: the blocking pool, not a worker.
  app.runtime().spawn_blocking([lease] { boot_resume_after_claim(lease); });
}

}  // namespace quelvo::app
