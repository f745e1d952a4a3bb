// The bundle host's command line: the words (split at NUL bytes) through
// Args as the program reads them, `--clock-ms`, the handle and key readers
// and the JSON settings. Numbers that read write back to the same number.
#include <string>
#include <vector>

#include "quelvo/bundle_spec/launch_settings.h"
#include "quelvo/node_host/options.h"
#include "quelvo/node_host/store_channel.h"
#include "support.h"

using namespace quelvo;
using namespace quelvo::node_host;

namespace {

void epoch(std::string_view text) {
  auto ms = parse_epoch_ms(text);
  if (ms) {
    auto back = parse_epoch_ms(std::to_string(*ms));
    QUELVO_FUZZ_CHECK(back && *back == *ms);
  } else {
    QUELVO_FUZZ_CHECK(!ms.error().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::vector<std::string> words;
  for (std::size_t start = 0;;) {
    std::size_t nul = in.find('\0', start);
    words.emplace_back(in.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  Args args(words);
  (void)args.flag("--self-test");
  (void)args.flag("--verify-only");
  if (auto clock = args.value("--clock-ms")) epoch(*clock);
  if (auto key = args.value("--pubkey-hex")) {
    auto k = parse_pubkey_hex(*key);
    if (k) QUELVO_FUZZ_CHECK(k->size() == 32);
  }
  for (const char* name : {"--render-pipe-read", "--render-pipe-write"}) {
    if (auto h = args.value(name)) {
      auto n = parse_handle_number(*h);
      if (n) QUELVO_FUZZ_CHECK(parse_handle_number(std::to_string(*n)) == n);
      (void)parse_pipe_handle(name, *h);
    }
  }
  if (auto s = args.value("--machine-state")) (void)bundle_spec::parse_machine_state_arg(*s);
  if (auto s = args.value("--coexistence")) (void)bundle_spec::parse_coexistence_arg(*s);
  if (auto s = args.value("--rate-limit")) (void)bundle_spec::parse_rate_limit_arg(*s);
  epoch(in);
  (void)parse_handle_number(in);
  (void)parse_pipe_handle("op read", in);
  return 0;
}
