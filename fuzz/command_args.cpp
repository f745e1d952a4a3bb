// The command dispatcher's argument reader: the first line names the command
// (or, when it names none, its first byte picks one from the table), the rest
// is the page's payload. Arguments that read must serve every typed view of
// their declared kind, which ends the process when a read let through a value
// of another kind.
#include "commands/dispatcher.h"
#include "support.h"

#include <quelvo/base/json.h>

using namespace quelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto table = app::command_table();
  if (table.empty()) return 0;
  auto nl = in.find('\n');
  std::string_view name = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  const app::CommandSpec* spec = app::find_command(name);
  if (spec == nullptr) spec = &table[size == 0 ? 0 : data[0] % table.size()];

  shell::Payload payload;
  if (auto v = json::parse(body)) {
    payload = std::move(*v);
  } else {
    payload = shell::RawBody{shell::Bytes(body.begin(), body.end()), {}};
  }
  auto read = app::read_args(*spec, payload);
  if (!read) {
    QUELVO_FUZZ_CHECK(read.error().starts_with("invalid args `"));
    return 0;
  }
  QUELVO_FUZZ_CHECK(read->size() == spec->args.size());
  app::Args args(*spec, std::move(*read), std::get_if<shell::RawBody>(&payload));
  for (const app::ArgSpec& a : spec->args) {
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
  return 0;
}
