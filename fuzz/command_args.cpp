// The command dispatcher as the shell hands it a call: the first line names
// the command (or, when it names none, its first byte picks one from the
// table), "raw:" before the name makes it a call of the raw channel, the rest
// is the page's payload. Every command is bound to a handler that asks for
// every typed view of its declared keys, as the real handlers do, which ends
// the process when the dispatcher let a call through with a value missing or
// of another kind.
#include "commands/dispatcher.h"
#include "lib/runtime.h"
#include "support.h"

#include <quelvo/base/json.h>

#include <future>
#include <memory>

using namespace quelvo;

namespace {

shell::Answer every_view(const app::CommandContext& c, const app::Args& args) {
  // A handler of the raw body reads its headers, not keys.
  if (args.raw() != nullptr && (c.spec.raw_body || (c.raw_channel && c.spec.raw_channel_body))) return shell::answer_null();
  for (const app::ArgSpec& a : c.spec.args) {
    switch (a.kind) {
      case app::ArgKind::text: (void)args.text(a.key); break;
      case app::ArgKind::boolean: (void)args.boolean(a.key); break;
      case app::ArgKind::u64: (void)args.u64(a.key); break;
      case app::ArgKind::i64: (void)args.i64(a.key); break;
      case app::ArgKind::text_list: (void)args.text_list(a.key); break;
      case app::ArgKind::opt_text: (void)args.opt_text(a.key); break;
      case app::ArgKind::opt_boolean: (void)args.opt_boolean(a.key); break;
      case app::ArgKind::opt_u64: (void)args.opt_u64(a.key); break;
      case app::ArgKind::opt_text_list: (void)args.opt_text_list(a.key); break;
      case app::ArgKind::u32:
      case app::ArgKind::u32_list:
      case app::ArgKind::record:
      case app::ArgKind::file_variant:
        QUELVO_FUZZ_CHECK(args.value(a.key) != nullptr);
        break;
      case app::ArgKind::opt_json: (void)args.value(a.key); break;
    }
  }
  return shell::answer_null();
}

struct Bound {
  app::Runtime runtime{1, 2};
  app::Dispatcher dispatcher{runtime, nullptr};
  Bound() {
    for (const app::CommandSpec& spec : app::command_table()) (void)dispatcher.bind(spec.name, every_view);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Bound* bound = new Bound;  // never torn down: the runtime's threads outlive the run
  std::string_view in = fuzz::text(data, size);
  auto table = app::command_table();
  if (table.empty()) return 0;
  auto nl = in.find('\n');
  std::string_view name = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  const bool raw_channel = name.starts_with("raw:");
  if (raw_channel) name.remove_prefix(4);
  const app::CommandSpec* spec = app::find_command(name);
  if (spec == nullptr) spec = &table[size == 0 ? 0 : data[0] % table.size()];

  shell::Invocation call;
  call.name = std::string(spec->name);
  call.raw_channel = raw_channel;
  if (auto v = json::parse(body)) {
    call.payload = std::move(*v);
  } else {
    call.payload = shell::RawBody{shell::Bytes(body.begin(), body.end()), {}};
  }
  auto done = std::make_shared<std::promise<shell::Answer>>();
  auto answered = done->get_future();
  shell::Responder responder([done](shell::Answer a) { done->set_value(std::move(a)); });
  QUELVO_FUZZ_CHECK(bound->dispatcher.invoke(std::move(call), responder));
  const shell::Answer answer = answered.get();
  if (answer) return 0;
  // The only refusals before a handler: the argument error, and a command
  // the raw channel does not serve.
  QUELVO_FUZZ_CHECK(answer.error().is_string());
  const std::string& text = answer.error().as_string();
  QUELVO_FUZZ_CHECK(text.starts_with("invalid args `") ||
                    (raw_channel && !spec->raw_channel && text.ends_with(" is not served on the raw channel")));
  return 0;
}
