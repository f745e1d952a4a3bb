#pragma once
// The envelope commands: verify_signed_envelope against the managed pinned
// key and the shared replay log, and signed_payload_replay_log_len.

namespace quelvo::app {
class Dispatcher;
}

namespace quelvo::app::commands {

void bind_signed_payload(Dispatcher& d);

}  // namespace quelvo::app::commands
