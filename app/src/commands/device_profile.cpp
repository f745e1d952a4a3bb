/*
 * Collects the device facts and, for the signed command, binds them to a worker id and signs them
 * with the device key. Each reading goes through run_blocking_task, which turns exceptions into
 * error texts and runs inline on a pool thread. The signed path makes the legacy shape first and
 * then adds a body or a reason for its absence. Missing facts or an empty worker id fail the
 * command, while a missing key or a failed signature does not.
 */
#include "commands/device_profile.h"

#include <quelvo/base/log.h>
#include <quelvo/base/utf8.h>

#include <exception>
#include <future>
#include <memory>

#include "commands/dispatcher.h"
#include "context/config.h"
#include "core/device_identity.h"
#include "lib/app.h"
#include "lib/runtime.h"

namespace quelvo::app::commands {

namespace dp = device_profile;

Result<void, std::string> run_blocking_task(Runtime& runtime, std::function<void()> task) {
  if (runtime.on_blocking_thread()) {
    // Already on the pool: waiting there for another of its threads could
    // wait for ever once every thread waits so.
    try {
      task();
      return {};
    } catch (const std::exception& e) {
      return fail(std::string(e.what()));
    } catch (...) {
      return fail(std::string("the task failed"));
    }
  }
  // The task owns the promise together with this frame, because get() may return and end the frame
  // while set_value is still finishing on the pool thread. An empty optional means success and a
  // text means the task threw.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto failed = done->get_future();
  runtime.spawn_blocking([done, task = std::move(task)] {
    try {
      task();
      done->set_value(std::nullopt);
    } catch (const std::exception& e) {
      done->set_value(std::string(e.what()));
    } catch (...) {
      done->set_value(std::string("the task failed"));
    }
  });
  if (auto error = failed.get()) return fail(std::move(*error));
  return {};
}

Result<dp::DeviceFacts, std::string> device_profile_collect_task(App& app) {
  // Two layers: the optional stays empty if the task throws, and the inner Result tells whether
  // the platform is known. So `ran` must be checked before *facts is read. Capturing by reference
  // works because run_blocking_task returns after the task has ended.
  std::optional<Result<dp::DeviceFacts, dp::UnknownPlatform>> facts;
  auto ran = run_blocking_task(app.runtime(), [&facts] { facts = dp::device_facts(std::string(config::kVersion)); });
  if (!ran) return fail("device-profile: collector task: " + ran.error());
  if (!*facts) return fail(std::string(dp::device_platform_unknown_message()));
  return std::move(**facts);
}

Result<records::DeviceProfileReport, std::string> device_profile_collect(App& app) {
  auto facts = device_profile_collect_task(app);
  if (!facts) return fail(std::move(facts).error());
  return records::DeviceProfileReport{facts->binding, facts->hardware, dp::profile_platform(facts->binding)};
}

Result<records::SignedDeviceProfile, std::string> device_profile_signed(App& app, const std::string& worker_id) {
  // 1. The worker id, trimmed of Unicode white space.
  const std::string worker(utf8::trim_unicode_space(worker_id));
  if (worker.empty()) return fail(std::string("device-profile: no worker id"));
  // 2. The facts.
  auto facts = device_profile_collect_task(app);
  if (!facts) return fail(std::move(facts).error());
  // 3. The old shape, made before and whatever the signing does.
  records::SignedDeviceProfile out;
  out.legacy = records::make_legacy_profile(facts->hardware);
  // 4. The inference runtime, when a sidecar runs; a failure only leaves it out.
  std::optional<dp::LlmRuntimeSummary> runtime;
  if (app.seams().sidecar_runtime_summary) {
    (void)run_blocking_task(app.runtime(), [&] { runtime = app.seams().sidecar_runtime_summary(app); });
  }
  // 5. The device key.
  std::optional<Result<std::array<std::uint8_t, 32>, std::string>> seed;
  // A missing service is stored in `seed` as an error rather than thrown, so it leads to the
  // unsigned answer below. A throw makes the whole command fail.
  auto ran = run_blocking_task(app.runtime(), [&] {
    auto identity = app.device_identity.get();
    if (!identity) {
      seed = fail(std::string("device identity: the identity service is not set up"));
      return;
    }
    seed = identity->device_signing_seed();
  });
  if (!ran) return fail("device-profile: key task: " + ran.error());
  // 6. No key: the old shape alone, with the reason.
  if (!*seed) {
    log::warn(kDeviceProfileTarget, "device-profile: not signed ({}); the old shape only", seed->error());
    out.sign_error = seed->error();
    return out;
  }
  // 7. Signed.
  dp::ObservationStamp stamp = dp::observation_nonce_and_time(*app.clock);
  json::Value observation = dp::device_observation_build(*facts, worker, stamp, runtime);
  // The observation must not change between signing and encoding, since the signature covers its
  // written text.
  auto signature = dp::sign_observation(observation, **seed);
  if (!signature) {
    out.sign_error = signature.error();
    return out;
  }
  out.body = dp::encode_signed_observation(observation, *signature);
  return out;
}

void bind_device_profile(Dispatcher& d) {
  (void)d.bind("device_profile_collect", [](const CommandContext& c, const Args&) -> shell::Answer {
    if (!c.app) return shell::answer_error_text("device-profile: the application is not set up");
    auto r = device_profile_collect(*c.app);
    if (!r) return shell::answer_error_text(r.error());
    return answer_written(records::write_device_profile_report(*r));
  });
  (void)d.bind("device_profile_signed", [](const CommandContext& c, const Args& a) -> shell::Answer {
    if (!c.app) return shell::answer_error_text("device-profile: the application is not set up");
    auto r = device_profile_signed(*c.app, a.text("workerId"));
    if (!r) return shell::answer_error_text(r.error());
    return answer_written(records::write_signed_device_profile(*r));
  });
}

}  // namespace quelvo::app::commands
