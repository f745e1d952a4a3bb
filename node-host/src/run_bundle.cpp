/*
 * Takes a bundle from its folder to a finished run and turns the result into the process exit
 * code. run_bundle checks the key, opens the replay log and loads the bundle with both, then adds
 * what the launcher supplies: a session, machine state, tuning, a rate policy and a clock. After
 * that it sets up the process-wide services, namely the rate limiter, the inference and store
 * channels, the state channel and the render wire, and boots the runtime last. The order matters,
 * because the runtime looks at those services once, when it boots.
 */
#include "quelvo/node_host/run_bundle.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>

#include "quelvo/base/threads.h"
#include "quelvo/bundle_spec/launch_settings.h"
#include "quelvo/bundle_spec/layout.h"
#include "quelvo/bundle_spec/bundle_loader.h"
#include "quelvo/node_host/inference_channel.h"
#include "quelvo/node_host/rate_limiter.h"
#include "quelvo/node_host/render_wire.h"
#include "quelvo/node_host/store_channel.h"
#include "quelvo/node_host/runtime.h"
#include "quelvo/node_host/status.h"
#include "quelvo/signed_payload/replay_log.h"

namespace quelvo::node_host {

namespace fs = std::filesystem;

namespace {
// Upper limit for the wait on the launcher's token and session.
constexpr auto kHandoverDeadline = std::chrono::milliseconds(10000);
}  // namespace

std::optional<fs::path> host_data_dir() {
  const char* d = std::getenv("HOST_DATA_DIR");
  if (d == nullptr) return std::nullopt;
  return fs::path(d);
}

// Reports the line as status and also keeps it in the data folder. The file is truncated, so it
// holds the latest such outcome; without a data folder, or if the file does not open, the status
// line is all there is.
void write_run_outcome(std::string_view line) {
  status_out(line);
  if (auto dir = host_data_dir()) {
    std::ofstream out(*dir / bundle_spec::kRunOutcomeFile, std::ios::binary | std::ios::trunc);
    if (out) out << line << '\n';
  }
}

// Returns 2 for a bad argument or a rejected bundle, 4 when a promised session did not arrive, 3
// when the runtime could not run it, 0 after --verify-only, and otherwise the runtime's own code.
int run_bundle(const Args& args, const fs::path& folder, std::optional<ControlPipe> pipe) {
  const auto data_dir = host_data_dir();
  // From here on relative paths, the bundle folder's among them, resolve against the data folder.
  // A failure only warns, and the run goes on in the old directory.
  if (data_dir && ::chdir(data_dir->c_str()) != 0) {
    status_err("BUNDLE_HOST_WARN could not chdir to " + data_dir->string() + ": " + os_error_text(errno));
  }

  auto key_hex = args.value("--pubkey-hex");
  if (!key_hex) {
    status_err("BUNDLE_HOST_ERROR --bundle requires --pubkey-hex");
    return 2;
  }
  auto key = parse_pubkey_hex(*key_hex);
  if (!key) {
    status_err("BUNDLE_HOST_ERROR --pubkey-hex must be 64 hex characters");
    return 2;
  }

  auto replay_db = args.value("--replay-db");
  // Opened before the load because load_bundle needs the log; without one the bundle is not
  // loaded.
  auto log = replay_db ? signed_payload::open_replay_log_at(*replay_db) : signed_payload::open_replay_log();
  if (!log) {
    status_err("BUNDLE_HOST_ERROR replay log unavailable: " + log.error().text());
    return 2;
  }

  auto loaded = bundle_spec::load_bundle(folder, *key, **log);
  if (!loaded) {
    status_out("BUNDLE_HOST_REJECTED " + loaded.error().text());
    return 2;
  }
  bundle_spec::LoadedBundle bundle = std::move(*loaded);
  // Decided from the loaded bundle alone, before any launcher value is put into it.
  const bool privileged = bundle_spec::is_privileged(bundle);

  const bool owe_token = args.value("--llm-endpoint").has_value();
  const bool owe_session = args.flag("--session-stdin");
  Handover handover;
  if (!pipe) {
    if (owe_token || owe_session) status_err("BUNDLE_HOST_WARN a handover was promised but there is no control pipe");
  } else {
    // The frame is read even if the session will be discarded below. The same pipe may later go to
    // the state channel reader, which must not find this frame in front of its own data.
    handover = read_control_frame(*pipe, owe_token, owe_session, kHandoverDeadline);
  }

  // A session reaches only a privileged bundle. For one of those, a promised session that fails to
  // arrive ends the run, while a session that was never promised is just reported.
  if (owe_session && !privileged) {
    status_err("BUNDLE_HOST_WARN session discarded: the bundle is not privileged");
  } else if (owe_session && handover.session) {
    bundle.session = std::move(handover.session);
    status_out("BUNDLE_HOST_SESSION source=stdin");
  } else if (owe_session) {
    status_out("BUNDLE_HOST_NO_SESSION " + (handover.error ? handover.error->text() : std::string("no session frame arrived")));
    return 4;
  } else if (privileged) {
    status_out("BUNDLE_HOST_SESSION none offered");
  }

  if (auto text = args.value("--machine-state")) {
    auto m = bundle_spec::parse_machine_state_arg(*text);
    if (!m) {
      status_out("BUNDLE_HOST_REJECTED --machine-state is not machine state: " + m.error());
      return 2;
    }
    bundle.machine = *m;
  }
  if (auto text = args.value("--coexistence")) {
    auto c = bundle_spec::parse_coexistence_arg(*text);
    if (!c) {
      status_out("BUNDLE_HOST_REJECTED --coexistence is not a coexistence policy: " + c.error());
      return 2;
    }
    bundle.tuning = *c;
  }
  // Without --rate-limit the policy keeps its default values.
  bundle_spec::RateLimitPolicy policy;
  if (auto text = args.value("--rate-limit")) {
    auto p = bundle_spec::parse_rate_limit_arg(*text);
    if (!p) {
      status_out("BUNDLE_HOST_REJECTED --rate-limit is not a rate-limit policy: " + p.error());
      return 2;
    }
    policy = *p;
    // Too long a window is shortened and not rejected, so the status line below prints the window
    // really in force.
    if (policy.window_ms > kLongestWindowMs) {
      status_err("BUNDLE_HOST_WARN --rate-limit windowMs " + std::to_string(policy.window_ms) +
                 " is past the longest window of " + std::to_string(kLongestWindowMs) + " ms; using that");
      policy.window_ms = kLongestWindowMs;
    }
  }
  // Stays unpinned unless --clock-ms fixes the time for the limiter.
  RateClock clock;
  if (auto text = args.value("--clock-ms")) {
    auto ms = parse_epoch_ms(*text);
    if (!ms) {
      status_out("BUNDLE_HOST_REJECTED --clock-ms is not epoch milliseconds: " + ms.error());
      return 2;
    }
    clock.pinned_ms = *ms;
  }

  // Must come before the boot, since scrapes ask this limiter for admission. Without a data folder
  // it has nowhere to keep counts and refuses.
  configure_rate_limiter(policy.window_ms, policy.max_requests, clock, data_dir);
  status_out("BUNDLE_HOST_RATE_LIMIT max_requests=" + std::to_string(policy.max_requests) +
             " window_ms=" + std::to_string(policy.window_ms) + " psl=" + suffix_list_version());

  open_inference_channel(args, handover.token);

  if (auto store = args.value("--store-channel")) {
    if (auto configured = configure_store_channel(*store)) {
      status_out("BUNDLE_HOST_STORE channel=" + *store);
    } else {
      status_err("BUNDLE_HOST_WARN store channel not configured: " + configured.error());
    }
  }

  // The pipe moves into shared ownership, so it lives on with the detached thread. The flag is set
  // first, because boot_runtime reads it to tell the runtime whether state can arrive.
  if (args.flag("--state-channel") && pipe) {
    mark_state_channel_open();
    std::optional<fs::path> log_path;
    if (data_dir) log_path = *data_dir / bundle_spec::kStateChannelLog;
    auto p = std::make_shared<ControlPipe>(std::move(*pipe));
    pipe.reset();
    if (auto started = threads::start_detached("host-state-chan", [p, log_path]() mutable {
          state_channel_reader(std::move(*p), std::move(log_path));
        }))
      status_out("BUNDLE_HOST_STATE_CHANNEL open");
    else
      status_err("BUNDLE_HOST_WARN state channel reader not started: " + started.error());
  }

  status_out("BUNDLE_HOST_VERIFIED id=" + bundle.script_id + " entry=" + bundle.entry.string() +
             " privileged=" + (privileged ? "true" : "false"));
  // Leaves before the render pipe is adopted and before any bundle code runs, but after the
  // arguments above have been checked.
  if (args.flag("--verify-only")) return 0;

  status_out("BUNDLE_HOST_RUN id=" + bundle.script_id);

  auto render_read = args.value("--render-pipe-read");
  auto render_write = args.value("--render-pipe-write");
  if (render_read && render_write && parse_handle_number(*render_read) && parse_handle_number(*render_write)) {
    auto read_fd = pipe_handle_value("read", *parse_handle_number(*render_read));
    // If the read end fails, the write end is not tried and write_fd carries the same error. The
    // warning below then picks the error of whichever end failed.
    auto write_fd = read_fd ? pipe_handle_value("write", *parse_handle_number(*render_write)) : read_fd;
    if (read_fd && write_fd) {
      keep_from_children(*read_fd);
      keep_from_children(*write_fd);
      // The wire owns both descriptors from here on. If they are not adopted, the run continues
      // and boot_runtime sees no attached wire.
      attach_render_wire(*read_fd, *write_fd);
      status_out("BUNDLE_HOST_RENDER_PIPE adopted");
    } else {
      status_err("BUNDLE_HOST_WARN render pipe not adopted: " + (read_fd ? write_fd : read_fd).error());
    }
  }

  auto booted = boot_bundle(bundle);
  if (booted) {
    status_out("BUNDLE_HOST_EXIT id=" + bundle.script_id + " code=" + std::to_string(*booted));
    return *booted;
  }
  // Separates a host built without the runtime from a boot that was tried or refused for its
  // arguments. Both return 3, so the outcome line is what tells them apart.
  if (booted.error().kind == BootError::Kind::unavailable) {
    write_run_outcome("BUNDLE_HOST_NO_RUNTIME " + booted.error().text());
  } else {
    write_run_outcome("BUNDLE_HOST_RUNTIME_ERROR " + booted.error().text());
  }
  return 3;
}

}  // namespace quelvo::node_host
