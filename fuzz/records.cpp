// Every reader of the shared records, the first byte picking which one reads
// the rest. Text readers' errors carry a position; what reads writes back to
// text that reads the same again where the record has a writer.
#include "quelvo/records/asset_bundle.h"
#include "quelvo/records/bridge.h"
#include "quelvo/records/capabilities.h"
#include "quelvo/records/dynamic.h"
#include "quelvo/records/envelope.h"
#include "quelvo/records/identity.h"
#include "quelvo/records/json_io.h"
#include "support.h"

using namespace quelvo;
using namespace quelvo::records;

namespace {

// An error at an unknown position, or one with an empty message, fails the run.
void positioned(const json::Error& e) { QUELVO_FUZZ_CHECK(e.position.known() && !e.message.empty()); }

// Takes any result whose error is a json::Error. A success passes unchecked, so callers that want
// a round trip test the value themselves.
template <class R>
void text_reader(const R& r) {
  if (!r) positioned(r.error());
}

// The caller passes the selector's high four bits, 0 to 15, so 9 to 15 wrap onto cases 0 to 6 and
// only 8 reaches the default. Adding a case means changing the modulus too, and that remaps
// existing corpus inputs.
void from_value(std::uint8_t which, const json::Value& v) {
  switch (which % 9) {
    case 0: (void)read_pool_worker_register_args(v); break;
    case 1: (void)read_pool_worker_refresh_args(v); break;
    case 2: (void)read_device_soft_delete_args(v); break;
    case 3: (void)read_register_device_args(v); break;
    case 4: (void)read_window_observation(v); break;
    case 5: {
      auto c = parse_capabilities(v);
      if (c) {
        auto back = parse_capabilities(capabilities_to_json_value(*c));
        QUELVO_FUZZ_CHECK(back && *back == *c);
      }
      break;
    }
    case 6: (void)parse_asset_bundle_capabilities(v); break;
    // Weaker than the capabilities check: the written text has to parse as JSON, but it is not
    // compared with the value it came from.
    case 7: {
      auto d = read_dynamic(v, parsed_value_context());
      if (d) {
        auto again = json::parse(write_dynamic(*d));
        QUELVO_FUZZ_CHECK(again);
      }
      break;
    }
    default: (void)read_bundle_kind(v, parsed_value_context()); break;
  }
}

}  // namespace

// The low four bits of the first byte pick the reader, and empty input has no such byte, so it
// returns at once. Values 0 to 11 read the rest as text; 12 to 15 parse it as JSON first and let
// the high four bits choose. For example, 0x7C gives 12, then 7, which is read_dynamic.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t which = data[0];
  std::string_view in = fuzz::text(data + 1, size - 1);
  switch (which % 16) {
    case 0: {
      auto e = read_signed_envelope(in);
      text_reader(e);
      if (e) {
        // Envelopes are compared by their written text: writing, reading and writing again must
        // give the same bytes.
        std::string written = write_signed_envelope(*e);
        auto again = read_signed_envelope(written);
        QUELVO_FUZZ_CHECK(again);
        QUELVO_FUZZ_CHECK(write_signed_envelope(*again) == written);
        (void)write_envelope_summary(summarize_envelope(*e));
      }
      break;
    }
    case 1: text_reader(read_asset_bundle_capabilities(in)); break;
    case 2: {
      auto c = read_capabilities(in);
      text_reader(c);
      if (c) {
        auto back = parse_capabilities(capabilities_to_json_value(*c));
        QUELVO_FUZZ_CHECK(back && *back == *c);
      }
      break;
    }
    case 3: text_reader(parse_auth_error_body(in)); break;
    case 4: text_reader(parse_refresh_response(in)); break;
    case 5: text_reader(parse_pool_worker_register_response(in)); break;
    case 6: text_reader(parse_pool_worker_refresh_response(in)); break;
    case 7: text_reader(parse_string_list(in)); break;
    // The results of these four reply readers are dropped without going through text_reader, so
    // nothing is asserted about their errors.
    case 8: (void)parse_attestation_generate_reply(in); break;
    case 9: (void)parse_attestation_sign_reply(in); break;
    case 10: (void)parse_workprofile_state_reply(in); break;
    case 11: (void)parse_workprofile_provisioning_reply(in); break;
    default: {
      // The readers of already parsed values (command arguments, grants).
      auto v = json::parse(in);
      if (v) from_value(which >> 4, *v);
      break;
    }
  }
  return 0;
}
