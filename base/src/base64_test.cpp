/*
 * Checks the base64 and hex codecs with tables of texts and their expected bytes or faults, plus
 * round trips over pseudo-random data. Expected faults are compared whole, kind and position or
 * full message, so a change in the order of the decoder's checks shows up here even when the text
 * is still refused. The strict tables cover required, forbidden and optional padding; the lenient
 * table shows what that decoder lets pass.
 */
#include "quelvo/base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

namespace quelvo {
namespace {

using base64::Alphabet;
using base64::Fault;
using base64::FaultKind;
using base64::Padding;

// Copies characters into unsigned bytes so that expected literals such as "\xfb\xff" compare with
// decoded output.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesRfc4648VectorsWithAndWithoutPadding) {
  struct Case {
    std::string_view plain, padded;
  };
  // Lengths 0 to 6 pass through each possible remainder of three twice or more.
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64::encode(c.plain), c.padded);
    // Where there is no '=', find returns npos and substr keeps the whole text.
    std::string unpadded(c.padded.substr(0, c.padded.find('=')));
    EXPECT_EQ(base64::encode(c.plain, Alphabet::standard, false), unpadded);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  // These bits split into the values 62, 63, 62, 63, exactly the two places where the alphabets
  // differ.
  const std::vector<std::uint8_t> b{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64::encode(b, Alphabet::standard), "+/+/");
  EXPECT_EQ(base64::encode(b, Alphabet::url_safe), "-_-_");
}

// One text with the outcome it must have; kind and position count just when `decoded` is empty.
struct StrictCase {
  std::string_view text;
  Alphabet alphabet;
  Padding padding;
  std::optional<std::string_view> decoded;  // set when the text is accepted
  FaultKind kind = FaultKind::invalid_symbol;
  std::size_t position = 0;
};

TEST(Base64, StrictDecodeAcceptsOnlyTheCanonicalForm) {
  constexpr auto S = Alphabet::standard;
  constexpr auto U = Alphabet::url_safe;
  constexpr auto req = Padding::required;
  constexpr auto opt = Padding::optional;
  constexpr auto none = Padding::forbidden;
  // Where a text breaks several rules, the expected fault is the one checked first. "Zg=" has
  // three characters, so its length is reported at the end, 3, before the padding is counted.
  // "Zm9v====" has a valid length of 8, but four symbols need no padding, so the fault is at 4,
  // where the padding begins.
  const StrictCase cases[] = {
      {"", S, req, ""},
      {"Zg==", S, req, "f"},
      {"Zm8=", S, req, "fo"},
      {"Zm9vYmFy", S, req, "foobar"},
      {"Zg", S, req, {}, FaultKind::invalid_length, 2},  // padding left off
      {"Zg=", S, req, {}, FaultKind::invalid_length, 3},
      {"Zg===", S, req, {}, FaultKind::invalid_length, 5},
      {"Z===", S, req, {}, FaultKind::invalid_padding_length, 1},
      {"Zm9v====", S, req, {}, FaultKind::invalid_padding_length, 4},
      {"====", S, req, {}, FaultKind::invalid_padding_length, 0},
      {"Zh==", S, req, {}, FaultKind::nonzero_trailing_bits, 1},
      {"Zm9=", S, req, {}, FaultKind::nonzero_trailing_bits, 2},
      {"Zm 9v", S, req, {}, FaultKind::invalid_symbol, 2},
      {"Zm9v\n", S, req, {}, FaultKind::invalid_symbol, 4},
      {"Zm9v\r\nZm9v", S, req, {}, FaultKind::invalid_symbol, 4},
      {"Zm-v", S, req, {}, FaultKind::invalid_symbol, 2},
      {"Zg==Zg==", S, req, {}, FaultKind::invalid_symbol, 2},  // padding inside the text
      {"Zg=a", S, req, {}, FaultKind::invalid_symbol, 2},
      {"-_8", U, none, "\xfb\xff"},
      {"Zg", U, none, "f"},
      {"+/8", U, none, {}, FaultKind::invalid_symbol, 0},
      {"Zg==", U, none, {}, FaultKind::invalid_symbol, 2},
      {"Zm9vY", U, none, {}, FaultKind::invalid_length, 5},  // one symbol cannot hold a byte
      {"Zh", U, none, {}, FaultKind::nonzero_trailing_bits, 1},
      {"Zg", U, opt, "f"},
      {"Zg==", U, opt, "f"},
      {"Zg=", U, opt, {}, FaultKind::invalid_length, 3},
      {"Zm8==", U, opt, {}, FaultKind::invalid_length, 5},
  };
  for (const StrictCase& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    auto r = base64::decode(c.text, c.alphabet, c.padding);
    if (c.decoded) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, bytes(*c.decoded));
    } else {
      ASSERT_FALSE(r.has_value());
      // The text is printed on a mismatch because it names the kind in words.
      EXPECT_EQ(r.error(), (Fault{c.kind, c.position})) << r.error().text();
    }
  }
}

TEST(Base64, FaultTextNamesKindAndPosition) {
  // Text is built from the stored kind and position alone, so no input is needed to test it.
  EXPECT_EQ((Fault{FaultKind::invalid_length, 86}).text(), "invalid length at position 86");
  EXPECT_EQ((Fault{FaultKind::invalid_symbol, 3}).text(), "invalid symbol at position 3");
  EXPECT_EQ((Fault{FaultKind::nonzero_trailing_bits, 85}).text(), "non-zero trailing bits at position 85");
  EXPECT_EQ((Fault{FaultKind::invalid_padding_length, 0}).text(), "invalid padding length at position 0");
}

TEST(Base64, StrictDecodeRoundTripsEveryLengthInBothAlphabets) {
  std::mt19937 rng(7);
  // Lengths 0 to 69 bring every remainder of three, so whole and partial last groups are both
  // covered.
  for (std::size_t len = 0; len < 70; ++len) {
    std::vector<std::uint8_t> data(len);
    // The fixed seed makes the data the same on each run; the cast keeps the low byte of each
    // number.
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (Alphabet a : {Alphabet::standard, Alphabet::url_safe}) {
      // Each form is decoded with the one padding rule that demands it, so an encoder that padded
      // wrongly would fail here.
      auto padded = base64::decode(base64::encode(data, a, true), a, Padding::required);
      auto bare = base64::decode(base64::encode(data, a, false), a, Padding::forbidden);
      ASSERT_TRUE(padded && bare) << len;
      EXPECT_EQ(*padded, data);
      EXPECT_EQ(*bare, data);
    }
  }
}

TEST(Base64, LenientDecodeStopsAtPaddingAndDropsLeftoverBits) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> decoded;
    // Used when `decoded` is empty; the fault kind is then invalid_symbol, the only one the
    // lenient decoder returns.
    std::size_t bad_position = 0;
  };
  // "Zg=garbage!" passes because reading ends at index 2, while the space in "Zm9v Zg" comes
  // before any '=' and is refused at index 4.
  const Case cases[] = {
      {"Zg", "f"},
      {"Zg==", "f"},
      {"Zh", "f"},                 // non-zero leftover bits are ignored
      {"Z", ""},                   // a lone symbol gives no byte
      {"Zg=garbage!", "f"},        // nothing after the first '=' is read
      {"-_8", "\xfb\xff"},
      {"Zg+", {}, 2},              // standard symbols are not URL-safe
      {"Zm9v Zg", {}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base64::decode_lenient(c.text, Alphabet::url_safe);
    if (c.decoded) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, bytes(*c.decoded));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), (Fault{FaultKind::invalid_symbol, c.bad_position}));
    }
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  // 0x00 and 0x7f check that leading zeros are kept and that the high and low digits are not
  // swapped.
  const std::vector<std::uint8_t> b{0x00, 0xab, 0x7f, 0xff};
  EXPECT_EQ(hex::encode(b), "00ab7fff");
  auto r = hex::decode("00AB7fFf");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, b);
  EXPECT_EQ(hex::decode("")->size(), 0u);
}

TEST(Hex, DecodeFaultsSayWhatIsWrong) {
  struct Case {
    std::string_view text;
    // Empty selects the decode overload without a length check.
    std::optional<std::size_t> expected_bytes;
    std::string_view message;
  };
  // "abcd" with 3 expected bytes fails on 4 characters against 6 before its digits are looked at.
  // "abcdefgh" has the right 8 characters, so the pairs ab, cd and ef pass and 'g' at 6 is
  // reported.
  const Case cases[] = {
      {"abc", {}, "odd number of hex digits"},
      {"zz", {}, "invalid hex digit at position 0"},
      {"0g", {}, "invalid hex digit at position 1"},
      {"00 1", {}, "invalid hex digit at position 2"},
      {"0x00", {}, "invalid hex digit at position 1"},
      {"abcd", 3, "expected 3 bytes of hex, got 4 characters"},
      {"abcdefgh", 4, "invalid hex digit at position 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = c.expected_bytes ? hex::decode(c.text, *c.expected_bytes) : hex::decode(c.text);
    ASSERT_FALSE(r);
    // Comparing whole errors pins the code as well as the message.
    EXPECT_EQ(r.error(), make_error("BAD_ARGUMENT", std::string(c.message)));
  }
  // 64 digits are exactly 32 bytes, the accepted side of the length check.
  EXPECT_EQ(hex::decode(std::string(64, 'a'), 32)->size(), 32u);
}

}  // namespace
}  // namespace quelvo
