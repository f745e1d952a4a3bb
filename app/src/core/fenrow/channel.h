#pragma once
// The remote-signal channel: one long-lived event stream from the API
// service whose relevant events poke the runtime watch, so a change of this
// computer's lease is read at once instead of on the watch's schedule.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime_claim.h"
#include "lib/threads.h"

namespace quelvo::app::core::fenrow {

struct ChannelSettings {
  std::string service_domain;  // the ticket's stream address must belong to it
  std::string ca_file;         // empty: the system's store
  std::vector<std::string> loopback_hosts;  // tests: names served on 127.0.0.1
  std::function<bool()> stopping;           // tests end the loop with it; unset: never
  ThreadStarter start_thread = app::start_thread;  // the stream's reader; tests make it fail
};

// Boot step: reads QUELVO_SIGNAL and starts the loop on a thread of its own,
// at most once per lease state (one per process).
void start_signal_channel(const std::shared_ptr<LeaseState>& s, ChannelSettings settings);
// Runs until the process ends.
void signal_channel_loop(const std::shared_ptr<LeaseState>& s, const ChannelSettings& settings);

}  // namespace quelvo::app::core::fenrow
