/*
 * Binds two push commands that ignore their context and arguments: one answers a token marked
 * unavailable, the other an open record set to false, so neither needs App.
 */
#include "commands/push_native/push_native.h"

#include <quelvo/records/tasks.h>

#include "commands/dispatcher.h"

namespace quelvo::app::commands {

void bind_push_native(Dispatcher& d) {
  (void)d.bind("push_native_token", [](const CommandContext&, const Args&) {
    records::NativePushToken t;
    t.unavailable = true;
    return answer_written(records::write_native_push_token(t));
  });
  (void)d.bind("push_native_take_open", [](const CommandContext&, const Args&) {
    return answer_written(records::write_push_open(records::PushOpen{false}));
  });
}

}  // namespace quelvo::app::commands
