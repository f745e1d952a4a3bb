/*
 * Covers reading, writing and summarizing signed envelopes. Most tests take a valid envelope text
 * from envelope_with, change one member and read it. Accepted texts are then checked through their
 * fields or their written form. Refused ones are checked against a table holding both the error
 * kind and the complete message, position included.
 */
#include "quelvo/records/envelope.h"

#include <gtest/gtest.h>

#include "quelvo/records/dynamic.h"

namespace quelvo::records {
namespace {

using json::ErrorKind;

// An envelope text with one member replaced (or, with an empty value, removed).
std::string envelope_with(const std::string& key, const std::string& value) {
  // The columns expected in the refusal table are counted on this text, so changing the length of
  // a value or the order of members shifts them.
  const std::pair<std::string, std::string> members[] = {
      {"kind", R"("asset_bundle")"},
      {"version", "1"},
      {"issued_at", R"("2025-03-01T10:00:00Z")"},
      {"expires_at", R"("2025-03-02T10:00:00.5Z")"},
      {"nonce", R"("n-1")"},
      {"payload_hash", R"("sha256:ab")"},
      {"capabilities", R"({"b":1,"a":[true,null]})"},
      {"signature", R"("ed25519:AAAA")"},
  };
  std::string out = "{";
  for (const auto& [k, v] : members) {
    std::string val = k == key ? value : v;
    // A key that isn't in the table matches nothing, so envelope_with("note", "") yields the
    // unchanged envelope.
    if (k == key && value.empty()) continue;
    // The text starts as "{" with size 1, so a comma is added only after a first member, even when
    // "kind" is the one removed.
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + val;
  }
  return out + "}";
}

// The input has capabilities b before a, and an expiry fraction of .5; the output has a before b,
// and .500, because the fraction is read as 500,000,000 nanoseconds.
TEST(SignedEnvelope, ReadsAndWritesBackInDeclaredOrderWithSortedCapabilities) {
  auto e = read_signed_envelope(envelope_with("note", ""));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->kind, BundleKind::asset_bundle);
  EXPECT_EQ(e->version, 1u);
  EXPECT_EQ(e->expires_at.nanos, 500'000'000u);
  EXPECT_EQ(write_signed_envelope(*e),
            R"({"kind":"asset_bundle","version":1,"issued_at":"2025-03-01T10:00:00Z",)"
            R"("expires_at":"2025-03-02T10:00:00.500Z","nonce":"n-1","payload_hash":"sha256:ab",)"
            R"("capabilities":{"a":[true,null],"b":1},"signature":"ed25519:AAAA"})");
  // Writing must be stable: reading the written text and writing it again gives the same bytes.
  auto again = read_signed_envelope(write_signed_envelope(*e));
  ASSERT_TRUE(again);
  EXPECT_EQ(write_signed_envelope(*again), write_signed_envelope(*e));
}

// The two times are the same instant, since 01:00 at +01:00 is 00:00 UTC, and so compare equal. A
// null for capabilities counts as present, unlike a missing member.
TEST(SignedEnvelope, SkipsUndeclaredMembersAndTakesAnyOrderAndSpacing) {
  std::string text =
      " {\"note\":{\"x\":[1,{\"y\":2}]},\"signature\":\"s\",\"capabilities\":null,\"payload_hash\":\"h\","
      "\"nonce\":\"n\",\"expires_at\":\"2030-01-01T00:00:00Z\",\"issued_at\":\"2030-01-01T01:00:00+01:00\","
      "\"version\":0,\"kind\":\"node_script\"}\n\t";
  auto e = read_signed_envelope(text);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE(e->capabilities.is_null());
  EXPECT_EQ(e->issued_at, e->expires_at);
  EXPECT_EQ(e->version, 0u);
}

// The array form has no names, so the values stand in declared order. 4294967295 is the largest
// version that fits 32 bits.
TEST(SignedEnvelope, ReadsTheArrayForm) {
  auto e = read_signed_envelope(
      R"(["llm_model_bundle",4294967295,"2025-01-01T00:00:00Z","2025-01-02T00:00:00Z","n","h",[],"s"])");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->kind, BundleKind::llm_model_bundle);
  EXPECT_EQ(e->version, 4294967295u);
}

// Equality has to hold for the values themselves as well as for their text, which requires sorting
// nested objects too, such as the one under "z".
TEST(SignedEnvelope, CapabilitiesDifferingOnlyInOrderAndSpacingAreEqual) {
  auto a = read_signed_envelope(envelope_with("capabilities", R"({"z":{"b":2,"a":1},"y":[1.5,-0,1e21]})"));
  auto b = read_signed_envelope(envelope_with("capabilities", R"( { "y" : [ 1.5 , -0 , 1e21 ] , "z" : {"a":1, "b":2} } )"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->capabilities, b->capabilities);
  EXPECT_EQ(write_dynamic(a->capabilities), write_dynamic(b->capabilities));
  EXPECT_EQ(write_dynamic(a->capabilities), R"({"y":[1.5,-0.0,1e21],"z":{"a":1,"b":2}})");
  // Held sorted, not only written sorted.
  EXPECT_EQ(a->capabilities.members().front().key, "y");
}

// Repeats inside capabilities are settled in favour of the later value at each depth tested here,
// whereas a repeated envelope field is refused, as the Duplicate case shows.
TEST(SignedEnvelope, CapabilitiesNamingAMemberTwiceKeepTheLaterValue) {
  auto e = read_signed_envelope(envelope_with("capabilities", R"({"a":1,"b":{"c":1,"c":2},"a":3})"));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(write_dynamic(e->capabilities), R"({"a":3,"b":{"c":2}})");
}

// One refused input and its expected error. The name becomes part of the test's name, so it must
// be unique and use only letters, digits and underscores.
struct Refusal {
  const char* name;
  std::string text;
  ErrorKind kind;
  const char* message;  // the whole text(), position included
};

class EnvelopeRefusal : public testing::TestWithParam<Refusal> {};

// Comparing the whole text pins the wording and the column together, so rewording a message in the
// reader means updating the table.
TEST_P(EnvelopeRefusal, RefusesWithTheKindAndText) {
  auto e = read_signed_envelope(GetParam().text);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, GetParam().kind);
  EXPECT_EQ(e.error().text(), GetParam().message);
}

// Columns count from 1. In the default text {"kind":"asset_bundle","version":1 the kind value
// starts at 9 and the version value at 34, so a bad version is reported at 34. A missing field is
// reported at the closing brace, as 17 is for {"signature":"s"}, and a duplicate at its second
// key. 4294967296 is an integer out of range and gives invalid_value, but 18446744073709551616 no
// longer fits 64 bits, counts as floating point and gives invalid_type.
INSTANTIATE_TEST_SUITE_P(
    Table, EnvelopeRefusal,
    testing::Values(
        Refusal{"MissingCapabilities", envelope_with("capabilities", ""), ErrorKind::missing_field,
                "missing field `capabilities` at line 1 column 176"},
        Refusal{"FirstMissingInDeclaredOrder", R"({"signature":"s"})", ErrorKind::missing_field,
                "missing field `kind` at line 1 column 17"},
        Refusal{"Duplicate", R"({"nonce":"a","nonce":"b"})", ErrorKind::duplicate_field,
                "duplicate field `nonce` at line 1 column 14"},
        Refusal{"VersionFraction", envelope_with("version", "1.0"), ErrorKind::invalid_type,
                "invalid type: floating point `1.0`, expected u32 at line 1 column 34"},
        Refusal{"VersionNegative", envelope_with("version", "-1"), ErrorKind::invalid_value,
                "invalid value: integer `-1`, expected u32 at line 1 column 34"},
        Refusal{"VersionAboveU32", envelope_with("version", "4294967296"), ErrorKind::invalid_value,
                "invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
        Refusal{"VersionBeyond64Bits", envelope_with("version", "18446744073709551616"), ErrorKind::invalid_type,
                "invalid type: floating point `18446744073709551616`, expected u32 at line 1 column 34"},
        Refusal{"VersionNull", envelope_with("version", "null"), ErrorKind::invalid_type,
                "invalid type: null, expected u32 at line 1 column 34"},
        Refusal{"KindCase", envelope_with("kind", R"("Node_Script")"), ErrorKind::unknown_variant,
                "unknown variant `Node_Script`, expected one of `node_script`, `asset_bundle`, `llm_command`, "
                "`llm_model_bundle` at line 1 column 9"},
        Refusal{"KindNumber", envelope_with("kind", "0"), ErrorKind::syntax, "expected value at line 1 column 9"},
        Refusal{"NonceNumber", envelope_with("nonce", "7"), ErrorKind::invalid_type,
                "invalid type: integer `7`, expected a string at line 1 column 117"},
        Refusal{"TimeNotText", envelope_with("issued_at", "true"), ErrorKind::invalid_type,
                "invalid type: boolean `true`, expected an RFC 3339 formatted date and time string at line 1 "
                "column 48"},
        Refusal{"TimeWithoutOffset", envelope_with("issued_at", R"("2025-03-01T10:00:00")"), ErrorKind::other,
                "premature end of input: expected Z or a numeric offset at line 1 column 48"},
        Refusal{"ShortArray", R"(["node_script",1,"2025-01-01T00:00:00Z"])", ErrorKind::invalid_length,
                "invalid length 3, expected struct SignedEnvelope with 8 elements at line 1 column 40"},
        Refusal{"LongArray",
                R"(["node_script",1,"2025-01-01T00:00:00Z","2025-01-01T00:00:00Z","n","h",null,"s",0])",
                ErrorKind::trailing, "trailing characters at line 1 column 81"},
        Refusal{"NotARecord", R"("envelope")", ErrorKind::invalid_type,
                "invalid type: string \"envelope\", expected struct SignedEnvelope at line 1 column 1"},
        Refusal{"TrailingText", envelope_with("note", "") + " x", ErrorKind::trailing,
                "trailing characters at line 1 column 217"},
        Refusal{"Truncated", R"({"kind":)", ErrorKind::eof, "EOF while parsing a value at line 1 column 9"}),
    [](const testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

TEST(SignedEnvelope, KindReadsFromTheObjectFormWithANullValue) {
  auto e = read_signed_envelope(envelope_with("kind", R"({"node_script":null})"));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->kind, BundleKind::node_script);
  // In turn: a value that isn't null, an unknown name, no member, two members, and two values that
  // are neither string nor object.
  for (const char* bad : {R"({"node_script":1})", R"({"nodescript":null})", R"({})",
                          R"({"node_script":null,"asset_bundle":null})", "null", "[]"}) {
    EXPECT_FALSE(read_signed_envelope(envelope_with("kind", bad))) << bad;
  }
}

// The envelope's own object is the first level, so 126 nested arrays reach 127 and are read, while
// 127 arrays reach 128 and fail.
TEST(SignedEnvelope, NestingOf127LevelsReadsAndA128thIsRefused) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(read_signed_envelope(envelope_with("capabilities", nested(126))));
  auto e = read_signed_envelope(envelope_with("capabilities", nested(127)));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, ErrorKind::depth);
}

// Context::value() is for a value that is already parsed, where a line and column would mean
// nothing, so the message ends without them.
TEST(SignedEnvelope, ErrorsOfAnEmbeddedEnvelopeCarryNoPosition) {
  auto v = json::parse(R"({"version":1})");
  ASSERT_TRUE(v);
  auto e = read_signed_envelope(*v, json::Context::value());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "missing field `kind`");
}

TEST(EnvelopeSummary, NamesTheKindInLowerCaseAndTheExpiryWithANumericOffset) {
  const std::pair<BundleKind, const char*> kinds[] = {{BundleKind::node_script, "nodescript"},
                                                      {BundleKind::asset_bundle, "assetbundle"},
                                                      {BundleKind::llm_command, "llmcommand"},
                                                      {BundleKind::llm_model_bundle, "llmmodelbundle"}};
  for (auto [kind, name] : kinds) {
    // A default envelope is enough here because only the summary's kind is compared.
    SignedEnvelope e;
    e.kind = kind;
    EXPECT_EQ(summarize_envelope(e).kind, name);
  }
  auto e = read_signed_envelope(envelope_with("kind", R"("node_script")"));
  ASSERT_TRUE(e);
  EXPECT_EQ(write_envelope_summary(summarize_envelope(*e)),
            R"({"kind":"nodescript","nonce":"n-1","payloadHash":"sha256:ab","expiresAt":"2025-03-02T10:00:00.500+00:00"})");
  // With the nanoseconds cleared, the fraction disappears altogether instead of being written as
  // .000.
  e->expires_at.nanos = 0;
  EXPECT_EQ(summarize_envelope(*e).expires_at, "2025-03-02T10:00:00+00:00");
}

}  // namespace
}  // namespace quelvo::records
