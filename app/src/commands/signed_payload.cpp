/*
 * Registers two envelope commands on the dispatcher; each handler looks up its state in the
 * command context and turns the call's result or error text into a shell answer.
 */
#include "commands/signed_payload.h"

#include <quelvo/records/envelope.h>
#include <quelvo/signed_payload/commands.h>

#include "commands/dispatcher.h"
#include "lib/app.h"

namespace quelvo::app::commands {

namespace sp = signed_payload;

void bind_signed_payload(Dispatcher& d) {
  (void)d.bind("verify_signed_envelope", [](const CommandContext& c, const Args& a) -> shell::Answer {
    auto state = c.app ? c.app->signed_payload.get() : nullptr;
    auto key = c.app ? c.app->verification_key.get() : nullptr;
    // Without an app, a state or a key the command ends here, so `*key` below is dereferenced only
    // when it is set.
    if (!state || !key) return shell::answer_error_text(std::string(sp::kStateMissing));
    auto r = sp::verify_signed_envelope(state.get(), *key, a.text("envelopeJson"));
    if (!r) return shell::answer_error_text(r.error());
    return answer_written(records::write_envelope_summary(*r));
  });
  (void)d.bind("signed_payload_replay_log_len", [](const CommandContext& c, const Args&) -> shell::Answer {
    auto state = c.app ? c.app->signed_payload.get() : nullptr;
    auto r = sp::signed_payload_replay_log_len(state.get());
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_json(json::Value::from_u64(*r));
  });
}

}  // namespace quelvo::app::commands
