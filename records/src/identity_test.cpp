/*
 * Feeds JSON literals to the readers of identity records and compares fields, error kinds and
 * exact messages, then runs the writers against golden strings. Some readers take raw text and so
 * also meet trailing input, while the readers of command arguments take a value that json::parse
 * has already built. Refusals are kept in tables, so a new case is mostly a new row. ASSERT guards
 * stand before most dereferences of a result, because a failed parse holds no record to look at.
 */
#include "quelvo/records/identity.h"

#include <gtest/gtest.h>

#include <functional>

namespace quelvo::records {
namespace {

using json::ErrorKind;

// Folds a result into one string so that a table can compare it with the expected error. A read
// that unexpectedly succeeds gives "read", which matches no expected message and so fails the row
// without asking a good result for its error.
template <class T>
std::string error_text(const Result<T, json::Error>& r) {
  return r ? "read" : r.error().text();
}

// The two spellings of the expiry key must lead to equal records, compared as a whole and not just
// by the number.
TEST(RefreshResponse, ReadsExpiresInUnderEitherKey) {
  auto camel = parse_refresh_response(R"({"accessToken":"a","refreshToken":"r","expiresIn":3600})");
  auto snake = parse_refresh_response(R"({"accessToken":"a","refreshToken":"r","expires_in":3600})");
  ASSERT_TRUE(camel && snake);
  EXPECT_EQ(*camel, *snake);
  EXPECT_EQ(snake->expires_in, 3600);
  // A record may also come as an array, its values taken by position: access token, refresh token,
  // expiry. The -1 shows that a negative expiry is read as it stands and not refused.
  auto negative = parse_refresh_response(R"(["a","r",-1])");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->expires_in, -1);
  // This is the least 64-bit signed value. Its digits without the sign, 9223372036854775808, are
  // one more than the greatest positive value, so a reader that took the digits first and negated
  // afterwards would refuse it.
  auto lowest = parse_refresh_response(R"({"accessToken":"a","refreshToken":"r","expiresIn":-9223372036854775808})");
  ASSERT_TRUE(lowest);
}

// One row of the table below. The name becomes part of the gtest name, so it must be unique in the
// table and hold only letters, digits and underscores.
struct Refusal {
  const char* name;
  const char* text;
  ErrorKind kind;
  const char* message;  // without position
};

class RefreshRefusal : public testing::TestWithParam<Refusal> {};

// The message is compared exactly, but for the position it is enough that one is known, so rows
// need no line or column.
TEST_P(RefreshRefusal, RefusesWithTheKindAndText) {
  auto r = parse_refresh_response(GetParam().text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GetParam().kind);
  EXPECT_EQ(r.error().message, GetParam().message);
  EXPECT_TRUE(r.error().position.known());
}

// Rows such as Null and Fraction lack both tokens as well, yet expect the type error: a bad value
// is reported as it is met, before the check for missing fields. AboveI64 is one past
// 9223372036854775807 and is an invalid value, not an invalid type, because it is still an
// integer. The two array rows differ in kind: one element of three is an invalid length, while a
// fourth element counts as trailing characters.
INSTANTIATE_TEST_SUITE_P(
    Table, RefreshRefusal,
    testing::Values(
        Refusal{"BothKeys", R"({"accessToken":"a","refreshToken":"r","expires_in":1,"expiresIn":1})",
                ErrorKind::duplicate_field, "duplicate field `expiresIn`"},
        Refusal{"Fraction", R"({"expiresIn":3600.0})", ErrorKind::invalid_type,
                "invalid type: floating point `3600.0`, expected i64"},
        Refusal{"Exponent", R"({"expiresIn":1e3})", ErrorKind::invalid_type,
                "invalid type: floating point `1e3`, expected i64"},
        Refusal{"DigitsText", R"({"expiresIn":"3600"})", ErrorKind::invalid_type,
                "invalid type: string \"3600\", expected i64"},
        Refusal{"Null", R"({"expiresIn":null})", ErrorKind::invalid_type, "invalid type: null, expected i64"},
        Refusal{"AboveI64", R"({"expiresIn":9223372036854775808})", ErrorKind::invalid_value,
                "invalid value: integer `9223372036854775808`, expected i64"},
        Refusal{"MissingAccessFirst", R"({"refreshToken":"r","expiresIn":1})", ErrorKind::missing_field,
                "missing field `accessToken`"},
        Refusal{"Empty", "{}", ErrorKind::missing_field, "missing field `accessToken`"},
        Refusal{"Scalar", "null", ErrorKind::invalid_type, "invalid type: null, expected struct RefreshResponse"},
        Refusal{"Trailing", R"(["a","r",1] [])", ErrorKind::trailing, "trailing characters"},
        Refusal{"LongArray", R"(["a","r",1,2])", ErrorKind::trailing, "trailing characters"},
        Refusal{"ShortArray", R"(["a"])", ErrorKind::invalid_length,
                "invalid length 1, expected struct RefreshResponse with 3 elements"}),
    [](const testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

// The comparison is exact: lower case or one space at the end makes it an ordinary rejection. A
// missing or null error is still a readable body that is just not superseded.
TEST(AuthErrorBody, OnlyTheExactWordMakesARejectionSuperseded) {
  const std::pair<const char*, bool> cases[] = {
      {"{}", false},
      {R"({"error":null})", false},
      {R"({"error":"session_superseded"})", false},
      {R"({"error":"SESSION_SUPERSEDED "})", false},
      {R"({"error":"SESSION_SUPERSEDED","message":"x","status":401})", true},
  };
  for (auto [text, superseded] : cases) {
    auto r = parse_auth_error_body(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->superseded(), superseded) << text;
  }
  // A number in place of the word fails the whole read instead of giving a body that is not
  // superseded.
  EXPECT_FALSE(parse_auth_error_body(R"({"error":1})"));
}

// The input carries an unknown member and ends in a newline. Both are accepted, and neither comes
// back: the writer puts out the known fields alone, with no newline at the end.
TEST(PoolWorkerResponses, ReadAndWriteBackWithoutExtraMembers) {
  const char* text =
      R"({"worker_id":"w","existing":true,"user_key":"u","jwt":"j","refresh_token":"r",)"
      R"("jwt_expires_at":"2030-01-01 00:00:00","attestation_level":"none","extra":[1]})"
      "\n";
  auto r = parse_pool_worker_register_response(text);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(write_pool_worker_register_response(*r),
            R"({"worker_id":"w","existing":true,"user_key":"u","jwt":"j","refresh_token":"r",)"
            R"("jwt_expires_at":"2030-01-01 00:00:00","attestation_level":"none"})");
  auto refresh = parse_pool_worker_refresh_response(R"({"worker_id":"w","jwt":"j","refresh_token":"r","jwt_expires_at":"t"})");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(write_pool_worker_refresh_response(*refresh),
            R"({"worker_id":"w","jwt":"j","refresh_token":"r","jwt_expires_at":"t"})");
}

// The table checks only the kind of error; the exact messages for a missing field and a short
// array follow after the loop.
TEST(PoolWorkerResponses, Refusals) {
  struct Case {
    const char* text;
    ErrorKind kind;
  };
  // The first row must stay first, since cases[0] is read again below for its message. It lacks
  // attestation_level and nothing else, so that is the field the error has to name.
  const Case cases[] = {
      {R"({"worker_id":"w","existing":true,"user_key":"u","jwt":"j","refresh_token":"r","jwt_expires_at":"t"})",
       ErrorKind::missing_field},
      {R"({"existing":"true"})", ErrorKind::invalid_type},
      {R"({"jwt_expires_at":5})", ErrorKind::invalid_type},
      {R"(["w",true,"u","j","r","t","l"] {})", ErrorKind::trailing},
      {R"(["w",true])", ErrorKind::invalid_length},
  };
  for (const Case& c : cases) {
    auto r = parse_pool_worker_register_response(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().text();
  }
  EXPECT_EQ(parse_pool_worker_register_response(cases[0].text).error().message, "missing field `attestation_level`");
  EXPECT_EQ(parse_pool_worker_register_response(R"(["w",true])").error().message,
            "invalid length 2, expected struct PoolWorkerRegisterResponse with 7 elements");
}

// Follows arguments through to the request text. Without a platform the request says "unknown" and
// kind "Unknown"; "Android" is lowered to "android" and gives "Mobile". An absent label is written
// as null, but an absent certificate chain leaves out its key altogether.
TEST(PoolWorkerRegister, RequestFromArguments) {
  auto empty = read_pool_worker_register_args(*json::parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(write_pool_worker_register_request(make_pool_worker_register_request("PK", *empty, std::nullopt)),
            R"({"pubkey_b64":"PK","label":null,"kind":"Unknown","platform":"unknown"})");
  auto android = read_pool_worker_register_args(*json::parse(R"({"label":"Phone \"1\"","platform":"Android"})"));
  ASSERT_TRUE(android);
  EXPECT_EQ(write_pool_worker_register_request(
                make_pool_worker_register_request("PK", *android, std::vector<std::string>{"c1"})),
            R"({"pubkey_b64":"PK","label":"Phone \"1\"","kind":"Mobile","platform":"android","cert_chain_b64":["c1"]})");
  // Upper case "IOS" shows that letter case does not matter when the kind is chosen, and "linux"
  // shows that a platform which is named but not mobile still gives "Unknown".
  auto ios = make_pool_worker_register_request("PK", PoolWorkerRegisterArgs{std::nullopt, "IOS"}, std::nullopt);
  EXPECT_EQ(ios.kind, "Mobile");
  EXPECT_EQ(make_pool_worker_register_request("PK", PoolWorkerRegisterArgs{std::nullopt, "linux"}, std::nullopt).kind,
            "Unknown");
}

// These readers get a parsed value, so syntax errors cannot arise here; only shape, types and
// missing fields are tested. Null for an optional argument reads the same as leaving it out, as
// strongbox shows next to the arguments not given at all.
TEST(CommandArguments, ReadersOfArgs) {
  auto label_only = read_pool_worker_register_args(*json::parse(R"(["lab",null])"));
  ASSERT_TRUE(label_only);
  EXPECT_EQ(*label_only, (PoolWorkerRegisterArgs{"lab", std::nullopt}));
  auto registration = read_register_device_args(*json::parse(R"({"backendUrl":"https://b","strongbox":null})"));
  ASSERT_TRUE(registration);
  EXPECT_EQ(*registration, (RegisterDeviceArgs{"https://b", std::nullopt, std::nullopt, std::nullopt}));
  auto refresh = read_pool_worker_refresh_args(*json::parse(R"({"refreshToken":"r"})"));
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->refresh_token, "r");

  // The readers return different record types, so each is wrapped to give a plain string and can
  // share one table. The wrappers are named objects because the rows keep references to them.
  const std::function<std::string(const json::Value&)> reg = [](const json::Value& v) {
    return error_text(read_pool_worker_register_args(v));
  };
  const std::function<std::string(const json::Value&)> del = [](const json::Value& v) {
    return error_text(read_device_soft_delete_args(v));
  };
  const std::function<std::string(const json::Value&)> dev = [](const json::Value& v) {
    return error_text(read_register_device_args(v));
  };
  const std::function<std::string(const json::Value&)> pool = [](const json::Value& v) {
    return error_text(read_pool_worker_refresh_args(v));
  };
  // The read member is a reference, so the std::function it names has to live as long as the
  // table.
  struct Refusal {
    const std::function<std::string(const json::Value&)>& read;
    const char* text;
    const char* error;
  };
  // Array length is strict both ways, with its own wording for each: one element of two names the
  // struct and the count it wants, three of two asks for fewer elements. A surplus element is an
  // invalid length here, not trailing characters as in the readers that take text.
  const Refusal cases[] = {
      {reg, R"(["lab"])", "invalid length 1, expected struct PoolWorkerRegisterArgs with 2 elements"},
      {reg, R"(["a",null,1])", "invalid length 3, expected fewer elements in array"},
      {reg, "\"x\"", "invalid type: string \"x\", expected struct PoolWorkerRegisterArgs"},
      {del, R"({"jwt":"j"})", "missing field `deviceId`"},
      {del, R"({"deviceId":"d"})", "missing field `jwt`"},
      {dev, R"({"backendUrl":"u","attested":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {dev, "null", "invalid type: null, expected struct RegisterDeviceArgs"},
      {pool, "7", "invalid type: integer `7`, expected struct PoolWorkerRefreshArgs"},
      {pool, R"({"refreshToken":null})", "invalid type: null, expected a string"},
  };
  for (const Refusal& c : cases) EXPECT_EQ(c.read(*json::parse(c.text)), c.error) << c.text;
}

// An empty list is valid input. One element that is not a string refuses the whole list, so "a" is
// not kept from the second failing case, and an object is not taken for a list.
TEST(StringList, TombstoneFile) {
  auto two = parse_string_list(R"(["w1","w2"])");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_TRUE(parse_string_list("[]")->empty());
  EXPECT_EQ(parse_string_list(R"(["a",1])").error().kind, ErrorKind::invalid_type);
  EXPECT_EQ(parse_string_list(R"({"a":"b"})").error().kind, ErrorKind::invalid_type);
}

// The literals fix key spelling and order, which differ between records: the refresh request uses
// camel case, the pool worker's uses snake case. A negative expiresAt passes unchanged, and an
// empty certificate chain is written as [] and not dropped.
TEST(IdentityWriters, GoldenStrings) {
  EXPECT_EQ(write_refresh_request({"refresh_token", "quelvo-mobile", "rt"}),
            R"({"grantType":"refresh_token","clientId":"quelvo-mobile","refreshToken":"rt"})");
  EXPECT_EQ(write_tokens_refreshed({"a", "r", -5, false}),
            R"({"accessToken":"a","refreshToken":"r","expiresAt":-5,"persisted":false})");
  EXPECT_EQ(write_pool_worker_refresh_request({"r"}), R"({"refresh_token":"r"})");
  EXPECT_EQ(write_device_registration({"d", true}), R"({"deviceId":"d","existing":true})");
  EXPECT_EQ(write_device_public_identity({"0b5e7a4c-0000-4000-8000-000000000001", "PK"}),
            R"({"deviceId":"0b5e7a4c-0000-4000-8000-000000000001","pubkeyB64":"PK"})");
  EXPECT_EQ(write_attestation_result({{}, "PK", "software"}),
            R"({"certChainB64":[],"pubkeyB64":"PK","attestationLevel":"software"})");
}

}  // namespace
}  // namespace quelvo::records
