// A bounded random-input run over the readers of envelopes, grants and
// replies: mutated valid texts and random JSON-ish noise must never crash a
// reader, text errors must carry a position, and whatever reads must write
// back to text that reads the same again.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quelvo/records/asset_bundle.h"
#include "quelvo/records/bridge.h"
#include "quelvo/records/dynamic.h"
#include "quelvo/records/envelope.h"
#include "quelvo/records/identity.h"

namespace quelvo::records {
namespace {

// Valid texts that the mutations start from: envelopes and stored grants in both object and array
// form, and several replies. They include edge values such as a leap second, the largest unsigned
// and the smallest signed 64-bit integer, and an escaped null character. The list is built on
// first use and then shared by reference.
const std::vector<std::string>& seeds() {
  static const std::vector<std::string> s = {
      R"({"kind":"asset_bundle","version":1,"issued_at":"2025-03-01T10:00:00.123456789+02:00",)"
      R"("expires_at":"2025-03-02T10:00:00Z","nonce":"n|1","payload_hash":"h","capabilities":)"
      R"({"bundle_id":"b","destination":"d","version":"1","bundle_size_max":10,"script":{"runtime":)"
      R"({"max_runtime_seconds":5,"max_memory_mb":null},"fs":{"allow_read":["a"],"allow_write":[]},)"
      R"("llm":{"enabled":true,"allowed_models":["m"]},"sign":{"enabled":true}},"privileged":true},"signature":"ed25519:AA=="})",
      R"(["node_script",0,"2016-12-31T23:59:60Z","9999-12-31T23:59:59.5-23:59","","",[1.5,-0,1e300,"\u0000"],"s"])",
      R"({"bundle_id":"b","destination":"d","version":"v","bundle_size_max":18446744073709551615,"serve_path":null,)"
      R"("auto_start":false,"script":[[1,2],[["r"],["w"]],[["o"]],true,false,[null,true],[true,["*"]],[true],[false]]})",
      R"(["b","d","v",0,null,null,true,"@daily","index.js",{},false,"device-bound"])",
      R"({"ok":true,"supported":true,"active":false,"paused":true,"provisionable":false,"oem_blocked":true})",
      R"({"ok":true,"cert_chain_b64":["a","b"],"pubkey_b64":"p","attestation_level":"tee"})",
      R"({"ok":false,"error":"attestation: unavailable on desktop"})",
      R"({"accessToken":"a","refreshToken":"r","expires_in":-9223372036854775808})",
  };
  return s;
}

// Produces the test inputs. Every choice is drawn from one generator with a given seed, so a build
// repeats the same inputs on each run. Adding, removing or reordering a draw changes all inputs
// after it.
class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  std::string next() {
    // About one input in eight is noise; the others start as a seed. With zero rounds, one case in
    // five, a seed goes out unchanged, which keeps some inputs readable.
    std::string s = pick() % 8 == 0 ? noise() : seeds()[pick() % seeds().size()];
    int rounds = static_cast<int>(pick() % 5);
    for (int i = 0; i < rounds; ++i) mutate(s);
    return s;
  }

 private:
  std::uint32_t pick() { return rng_(); }

  // Draws a single byte, so the two bytes of a UTF-8 character can turn up apart, and 0xFF is
  // never valid UTF-8. The readers therefore meet broken text as well.
  char token_char() {
    static constexpr std::string_view kChars = "{}[]:,\"\\ 0123456789-+.eEtrufalsn\x01\x7f\xc3\xa9\xff";
    return kChars[pick() % kChars.size()];
  }

  // Joins 0 to 39 tokens without separators, so the result may be empty. Among them are 1e999,
  // beyond the range of a double, and an integer one past 64 bits.
  std::string noise() {
    static const char* kTokens[] = {"{", "}", "[", "]", ",", ":", "null", "true", "false", "\"kind\"",
                                    "\"node_script\"", "\"capabilities\"", "\"fs\"", "\"script\"", "0", "-1",
                                    "1.5", "1e999", "\"x\"", "\"ok\"", "\"error\"", "18446744073709551616"};
    std::string s;
    std::size_t n = pick() % 40;
    for (std::size_t i = 0; i < n; ++i) s += kTokens[pick() % std::size(kTokens)];
    return s;
  }

  void mutate(std::string& s) {
    // The position may equal the size. That suits the inserts, which then append, but overwriting
    // and erasing have to check for it first.
    std::size_t at = s.empty() ? 0 : pick() % (s.size() + 1);
    switch (pick() % 7) {
      case 0:
        if (!s.empty() && at < s.size()) s[at] = token_char();
        break;
      case 1: s.insert(at, 1, token_char()); break;
      case 2:
        // Asks for 1 to 8 bytes; erase stops at the end of the string by itself.
        if (at < s.size()) s.erase(at, 1 + pick() % 8);
        break;
      case 3:
        if (!s.empty()) {
          std::size_t from = pick() % s.size();
          std::size_t len = 1 + pick() % 24;
          // substr makes a copy, so the string can be inserted into itself. Repeating a piece can
          // produce duplicate members.
          s.insert(at, s.substr(from, len));
        }
        break;
      // The position is never beyond the size, so this only shortens the text and imitates a
      // cut-off input.
      case 4: s.resize(at); break;
      // Up to 140 opening brackets in a row can pass the 127 levels of nesting that the envelope
      // reader accepts.
      case 5: s.insert(at, std::string(1 + pick() % 140, pick() % 2 ? '[' : '{')); break;
      default: s.insert(at, noise()); break;
    }
  }

  std::mt19937 rng_;
};

void check_text_error(const json::Error& e, const std::string& input) {
  EXPECT_TRUE(e.position.known()) << e.text() << "\ninput: " << input;
  EXPECT_FALSE(e.message.empty()) << input;
}

TEST(ReaderFuzz, RandomInputsNeverCrashAndReadsRoundTrip) {
  Mutator m(20261221);
  int envelopes_read = 0;
  int grants_read = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string input = m.next();

    auto envelope = read_signed_envelope(input);
    if (envelope) {
      // The first writing may differ from the input in order, spacing and number form, so the
      // round trip compares the second writing with the first.
      ++envelopes_read;
      std::string written = write_signed_envelope(*envelope);
      auto again = read_signed_envelope(written);
      ASSERT_TRUE(again) << again.error().text() << "\ninput: " << input;
      EXPECT_EQ(write_signed_envelope(*again), written);
      EXPECT_EQ(again->capabilities, envelope->capabilities);
      (void)parse_asset_bundle_capabilities(envelope->capabilities);
      (void)write_envelope_summary(summarize_envelope(*envelope));
    } else {
      check_text_error(envelope.error(), input);
    }

    auto stored = read_asset_bundle_capabilities(input);
    // The script grant is optional, so only inputs that have one are counted and taken through
    // their JSON value and back.
    if (stored && stored->script) {
      ++grants_read;
      json::Value v = capabilities_to_json_value(*stored->script);
      auto back = parse_capabilities(v);
      ASSERT_TRUE(back) << back.error().text() << "\ninput: " << input;
      EXPECT_EQ(*back, *stored->script);
    } else if (!stored) {
      check_text_error(stored.error(), input);
    }

    // The same input is also read as an already parsed value. Errors from that path must carry no
    // position, the reverse of what check_text_error demands for text.
    if (auto parsed = json::parse(input)) {
      auto from_value = parse_asset_bundle_capabilities(*parsed);
      if (!from_value) {
        EXPECT_FALSE(from_value.error().position.known());
      }
      (void)parse_capabilities(*parsed);
      (void)read_pool_worker_register_args(*parsed);
      (void)read_window_observation(*parsed);
    }

    (void)parse_workprofile_state_reply(input);
    (void)parse_attestation_generate_reply(input);
    (void)parse_refresh_response(input);
  }
  // Mutations must leave enough inputs readable for the round trips to mean something.
  RecordProperty("envelopes_read", envelopes_read);
  RecordProperty("grants_read", grants_read);
  // These floors guard the test itself: if the mutations broke almost every input, the checks
  // above would pass without having compared anything.
  EXPECT_GT(envelopes_read, 100);
  EXPECT_GT(grants_read, 100);
}

}  // namespace
}  // namespace quelvo::records
