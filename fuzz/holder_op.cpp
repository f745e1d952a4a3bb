// Op bodies through the storage holder's dispatcher, with every op of the
// application installed over a store in a scratch folder and no gateway.
// Every body gets an answer that is a JSON object within the answer cap.
#include "quelvo/base/json.h"
#include "quelvo/store_holder/config.h"
#include "quelvo/store_holder/gateway.h"
#include "quelvo/store_holder/holder.h"
#include "quelvo/store_holder/op.h"
#include "quelvo/store_holder/ops.h"
#include "support.h"

using namespace quelvo;
using namespace quelvo::store_holder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ManualClock clock;
  static std::unique_ptr<Holder> holder = [] {
    Config c = store_holder_config_new(fuzz::scratch_dir() / "store");
    c.clock = &clock;
    c.max_attempts = 1;
    auto settings = std::make_shared<const TransferSettings>(transfer_settings_from(c));
    auto h = Holder::open(std::move(c));
    if (!h) std::abort();
    install_holder_ops(**h, settings);
    return std::move(*h);
  }();
  std::string answer = holder->op(fuzz::text(data, size));
  auto v = json::parse(answer);
  QUELVO_FUZZ_CHECK(v && v->is_object());
  const json::Value* ok = v->find("ok");
  QUELVO_FUZZ_CHECK(ok != nullptr && ok->is_bool());
  return 0;
}
