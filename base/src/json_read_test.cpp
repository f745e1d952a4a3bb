/*
 * Checks the typed reading that sits on top of parse: scalars, variants, tags and records. A
 * reader takes a Value and a Context and gives a result or an error; record readers declare their
 * fields against a local struct, which read then fills. The two contexts differ in what the tests
 * see: the text one refuses repeated keys and gives errors a line and column, the value one lets
 * the later key win and leaves positions out. Expected messages are mostly written out in full, so
 * a change of wording shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "quelvo/base/json.h"

namespace quelvo::json {
namespace {

// A record with one field of each presence.
struct Job {
  std::string id;                     // required
  std::uint32_t count = 0;            // required
  std::optional<std::string> label;   // optional: absent or null, but an element in arrays
  bool stream = false;                // defaulted
  float temperature = 0.5f;           // defaulted
  std::optional<std::uint32_t> seed;  // defaulted optional: may be left off an array
};

// Fields are declared in the order id, count, label, stream, temperature, seed, and the array form
// relies on that order. The Job is local and returned only after the whole read succeeded, so a
// failure never hands out a half-filled one.
Result<Job, Error> read_job(const Value& v, const Context& cx) {
  Job j;
  QUELVO_TRY_VOID(Record("Job", cx)
                      .required("id", j.id)
                      .required("count", j.count)
                      .optional("label", j.label)
                      .defaulted("stream", j.stream)
                      .defaulted("temperature", j.temperature)
                      .defaulted("seed", j.seed)
                      .read(v));
  return j;
}

// Keeps repeated keys in the tree, so that the readers and not parse decide about them. A text
// that does not parse marks the test as failed and gives null. EXPECT is used because gtest's
// ASSERT macros need a function that returns void.
Value value_of(std::string_view text) {
  auto v = parse(text, {kDefaultMaxDepth, Duplicates::keep_all});
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// "ok" or the error's text, so tables can name either.
template <class R>
std::string outcome(const R& r) {
  return r ? std::string("ok") : r.error().text();
}

TEST(ReadScalars, ExactIntegersAndStrictTypes) {
  const Context cx = Context::value();
  // Each helper fixes the integer type and turns the result into text, so one table can hold rows
  // for several types.
  auto u32 = [&](const char* doc) { return outcome(read_integer<std::uint32_t>(value_of(doc), cx)); };
  auto u64 = [&](const char* doc) { return outcome(read_integer<std::uint64_t>(value_of(doc), cx)); };
  auto i64 = [&](const char* doc) { return outcome(read_integer<std::int64_t>(value_of(doc), cx)); };
  struct Row {
    std::string got;
    const char* want;
  };
  // Wrong form and wrong range are told apart. 4294967296 is an integer one past the u32 limit and
  // so an invalid value, while 1.0 is an invalid type. The 64-bit edges differ: 2^64 no longer
  // fits any integer and is read as floating point, hence an invalid type for u64. 2^63 still fits
  // u64, stays an integer and is an invalid value for i64.
  const Row rows[] = {
      {u32("0"), "ok"},
      {u32("4294967295"), "ok"},
      {u32("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {u32("-1"), "invalid value: integer `-1`, expected u32"},
      {u32("1.0"), "invalid type: floating point `1.0`, expected u32"},
      {u32("1e3"), "invalid type: floating point `1e3`, expected u32"},
      {u32("-0"), "invalid type: floating point `-0`, expected u32"},
      {u32("\"7\""), "invalid type: string \"7\", expected u32"},
      {u32("null"), "invalid type: null, expected u32"},
      {u32("true"), "invalid type: boolean `true`, expected u32"},
      {u32("[]"), "invalid type: sequence, expected u32"},
      {u32("{}"), "invalid type: map, expected u32"},
      {u64("18446744073709551615"), "ok"},
      {u64("18446744073709551616"), "invalid type: floating point `18446744073709551616`, expected u64"},
      {i64("-9223372036854775808"), "ok"},
      {i64("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {outcome(read_string(value_of("true"), cx)), "invalid type: boolean `true`, expected a string"},
      {outcome(read_bool(value_of("\"true\""), cx)), "invalid type: string \"true\", expected a boolean"},
      {outcome(read_bool(value_of("0"), cx)), "invalid type: integer `0`, expected a boolean"},
      {outcome(read_f32(value_of("\"1\""), cx)), "invalid type: string \"1\", expected f32"},
      {outcome(read_f32(value_of("3.5e38"), cx)), "invalid value: floating point `3.5e38`, expected f32"},
      {outcome(read_f32(value_of("-1e39"), cx)), "invalid value: floating point `-1e39`, expected f32"},
      {outcome(read_f32(value_of("3.4028234e38"), cx)), "ok"},
      {outcome(read_f32(value_of("1e-50"), cx)), "ok"},
      {outcome(read_f64(value_of("null"), cx)), "invalid type: null, expected f64"},
      {outcome(read<std::vector<std::string>>(value_of("[\"a\",1]"), cx)),
       "invalid type: integer `1`, expected a string"},
      {outcome(read<std::vector<std::string>>(value_of("\"a\""), cx)),
       "invalid type: string \"a\", expected a sequence"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);

  // The table shows only that a read succeeds; these lines check what it gives, at the edges of
  // the ranges too.
  EXPECT_EQ(*read_integer<std::uint32_t>(value_of("4294967295"), cx), 4294967295u);
  EXPECT_EQ(*read_integer<std::int64_t>(value_of("-9223372036854775808"), cx), INT64_MIN);
  // 0.1 has no exact binary form, so equality with 0.1f asks for the very single that the compiler
  // picks.
  EXPECT_EQ(*read_f32(value_of("0.1"), cx), 0.1f);
  EXPECT_EQ(*read_f32(value_of("3"), cx), 3.0f) << "integers are numbers too";
  EXPECT_EQ(*read_f64(value_of("-12"), cx), -12.0);
  // The star opens the Result, not the optional: reading null succeeds and yields an empty
  // optional.
  EXPECT_EQ(*read<std::optional<bool>>(value_of("null"), cx), std::nullopt);
  EXPECT_EQ(*read<std::vector<std::string>>(value_of("[\"a\",\"b\"]"), cx), (std::vector<std::string>{"a", "b"}));
}

TEST(ReadScalars, ErrorsFromTextCarryThePositionOfTheValue) {
  auto r = read_text("[1,\n  \"x\"]", [](const Value& v, const Context& cx) {
    return read<std::vector<std::uint32_t>>(v, cx);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid type: string \"x\", expected u32 at line 2 column 3");
}

TEST(ReadVariant, AnswersTheIndexOrNamesTheChoices) {
  const Context cx = Context::value();
  // The answer is the place in the list of names, counted from 0.
  EXPECT_EQ(*read_variant(value_of("\"load\""), {"generate", "cancel", "load"}, cx), 2u);
  // "Load" differs from "load" only in case and is still unknown. Three names are listed with
  // commas; the two in the next check are joined with "or".
  EXPECT_EQ(outcome(read_variant(value_of("\"Load\""), {"generate", "cancel", "load"}, cx)),
            "unknown variant `Load`, expected one of `generate`, `cancel`, `load`");
  EXPECT_EQ(outcome(read_variant(value_of("\"c\""), {"hot", "cold"}, cx)),
            "unknown variant `c`, expected `hot` or `cold`");
  EXPECT_EQ(read_variant(value_of("\"c\""), {"hot"}, cx).error().kind, ErrorKind::unknown_variant);
  // A number is refused for its type before any name is compared.
  EXPECT_EQ(read_variant(value_of("0"), {"hot"}, cx).error().kind, ErrorKind::invalid_type);
}

TEST(Record, ReadsTheObjectForm) {
  // The members stand in the reverse of the declared order, since the object form goes by key
  // alone.
  auto full = read_text(R"({"seed":7,"temperature":2,"stream":true,"label":"l","count":3,"id":"a"})", read_job);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->id, "a");
  EXPECT_EQ(full->count, 3u);
  EXPECT_EQ(full->label, "l");
  EXPECT_TRUE(full->stream);
  EXPECT_EQ(full->temperature, 2.0f);
  EXPECT_EQ(full->seed, 7u);

  // "note" is not declared and is skipped with all that is nested in it. "Id" is skipped too: keys
  // match by exact case, so it is neither a repeat of "id" nor a value of the wrong type for it.
  auto least = read_text(R"( {"id":"a","count":3,"note":[1,{"deep":[null]}],"Id":5} )", read_job);
  ASSERT_TRUE(least) << least.error().text();
  EXPECT_EQ(least->label, std::nullopt);
  EXPECT_FALSE(least->stream);
  EXPECT_EQ(least->temperature, 0.5f) << "the default stays";
  EXPECT_EQ(least->seed, std::nullopt);

  // The two nulls take different ways to the same end. label is optional and gets cleared by the
  // record; seed is defaulted, so its null goes to the reader of its optional type, which makes it
  // empty.
  auto nulls = read_text(R"({"id":"a","count":3,"label":null,"seed":null})", read_job);
  ASSERT_TRUE(nulls) << nulls.error().text();
  EXPECT_EQ(nulls->label, std::nullopt);
  EXPECT_EQ(nulls->seed, std::nullopt);
}

TEST(Record, ReadsTheArrayForm) {
  // The shortest array that is accepted. label needs its element, here null, while stream,
  // temperature and seed are defaulted and may be left off the end.
  auto least = read_text(R"(["a", 3, null])", read_job);
  ASSERT_TRUE(least) << least.error().text();
  EXPECT_EQ(least->id, "a");
  EXPECT_EQ(least->temperature, 0.5f);

  auto full = read_text(R"(["a", 3, "l", true, 0.25, 9])", read_job);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->label, "l");
  EXPECT_EQ(full->temperature, 0.25f);
  EXPECT_EQ(full->seed, 9u);
}

TEST(Record, RefusesWithTheFirstFault) {
  struct Row {
    const char* doc;
    ErrorKind kind;
    const char* text;
  };
  // The rows fix which fault comes first. {} names id, the first declared field. {"count":"x"}
  // reports the bad value and not the missing id, because members are read before absent fields
  // are looked for. {"id":5,"id":"a","count":1} reports the 5, which is read before the repeat is
  // met. A missing field points at the closing brace, a repeat at its second key, and an extra
  // array element counts as trailing characters.
  const Row rows[] = {
      {R"({})", ErrorKind::missing_field, "missing field `id` at line 1 column 2"},
      {R"({"count":1,"label":"x"})", ErrorKind::missing_field, "missing field `id` at line 1 column 23"},
      {R"({"id":"a"})", ErrorKind::missing_field, "missing field `count` at line 1 column 10"},
      {R"({"id":"a","count":1,"id":"b"})", ErrorKind::duplicate_field, "duplicate field `id` at line 1 column 21"},
      {R"({"id":"a","count":"x"})", ErrorKind::invalid_type,
       "invalid type: string \"x\", expected u32 at line 1 column 19"},
      {R"({"count":"x"})", ErrorKind::invalid_type, "invalid type: string \"x\", expected u32 at line 1 column 10"},
      {R"({"id":5,"id":"a","count":1})", ErrorKind::invalid_type,
       "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":null,"count":1})", ErrorKind::invalid_type, "invalid type: null, expected a string at line 1 column 7"},
      {R"({"id":"a","count":1,"stream":null})", ErrorKind::invalid_type,
       "invalid type: null, expected a boolean at line 1 column 30"},
      {R"({"id":"a","count":-1})", ErrorKind::invalid_value,
       "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"("a")", ErrorKind::invalid_type, "invalid type: string \"a\", expected struct Job at line 1 column 1"},
      {R"(null)", ErrorKind::invalid_type, "invalid type: null, expected struct Job at line 1 column 1"},
      {R"([])", ErrorKind::invalid_length, "invalid length 0, expected struct Job with 6 elements at line 1 column 2"},
      {R"(["a",1])", ErrorKind::invalid_length,
       "invalid length 2, expected struct Job with 6 elements at line 1 column 7"},
      {R"(["a",1,null,null])", ErrorKind::invalid_type, "invalid type: null, expected a boolean at line 1 column 13"},
      {R"(["a",1,null,true,1,2,"extra"])", ErrorKind::trailing, "trailing characters at line 1 column 22"},
      {R"({"id":"a","count":1} {})", ErrorKind::trailing, "trailing characters at line 1 column 22"},
      {R"({"id":"a","count":1)", ErrorKind::eof, "EOF while parsing an object at line 1 column 20"},
  };
  for (const Row& r : rows) {
    // Faults of the parser and of the record come out of the same call as the same error type,
    // which is why eof and missing_field can share one table.
    auto j = read_text(r.doc, read_job);
    ASSERT_FALSE(j) << r.doc;
    EXPECT_EQ(j.error().kind, r.kind) << r.doc;
    EXPECT_EQ(j.error().text(), r.text) << r.doc;
  }
}

TEST(Record, FromAParsedValueTheLaterKeyWinsAndErrorsHaveNoPosition) {
  const Context cx = Context::value();
  // The context lets only the last "id" count, so the 5 is never read. In a text the same members
  // would be refused at the 5.
  auto later = read_job(value_of(R"({"id":5,"count":1,"id":"b"})"), cx);
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(later->id, "b") << "the refused first value does not count";

  auto missing = read_job(value_of(R"({"count":1})"), cx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `id`");

  // Six fields are declared and eight elements given. Here that is a wrong length and not trailing
  // characters, and the number reported is that of all elements, not of the two extra ones.
  auto extra = read_job(value_of(R"(["a",1,null,true,1,2,"x","y"])"), cx);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().kind, ErrorKind::invalid_length);
  EXPECT_EQ(extra.error().text(), "invalid length 8, expected fewer elements in array");
}

TEST(Record, AliasesAndNullAsDefault) {
  struct Token {
    std::string access;
    std::int64_t expires_in = 0;
    // Differs from zero so that a null taken as the default can be told from one read as 0.
    std::uint32_t retries = 3;
  };
  auto read_token = [](const Value& v, const Context& cx) -> Result<Token, Error> {
    Token t;
    // alias and null_as_default act on the field declared just before them, so the first belongs
    // to expiresIn and the second to retries. Moving either line would attach it to another field.
    QUELVO_TRY_VOID(Record("Token", cx)
                        .required("accessToken", t.access)
                        .required("expiresIn", t.expires_in)
                        .alias("expires_in")
                        .defaulted("retries", t.retries)
                        .null_as_default()
                        .read(v));
    return t;
  };
  auto by_alias = read_text(R"({"accessToken":"t","expires_in":-1,"retries":null})", read_token);
  ASSERT_TRUE(by_alias) << by_alias.error().text();
  EXPECT_EQ(by_alias->expires_in, -1);
  EXPECT_EQ(by_alias->retries, 3u);

  // Key and alias lead to one field, so giving both is a repeat. The message names the declared
  // key, whichever spelling came second.
  auto both = read_text(R"({"accessToken":"t","expires_in":1,"expiresIn":2})", read_token);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind, ErrorKind::duplicate_field);
  EXPECT_EQ(both.error().message, "duplicate field `expiresIn`");

  EXPECT_EQ(read_text(R"({"expiresIn":1})", read_token).error().message, "missing field `accessToken`");
  // The number is 2^63, one past the largest signed 64-bit integer, and so out of range. 3600.0
  // below is whole but written with a fraction, which makes it a wrong type.
  EXPECT_EQ(read_text(R"({"accessToken":"t","expiresIn":9223372036854775808})", read_token).error().kind,
            ErrorKind::invalid_value);
  EXPECT_EQ(read_text(R"({"accessToken":"t","expiresIn":3600.0})", read_token).error().kind,
            ErrorKind::invalid_type);
}

// Joins the kinds of field that need more than a scalar reader: a nested record, a list of
// records, a list of strings and a value of any shape.
struct Batch {
  Job main;
  std::vector<Job> more;
  std::vector<std::string> tags;
  Value caps;
};

// Fields whose type is a record name their reader, and array_of makes a list reader out of a
// reader for one element. tags and caps name none and are read by their type. caps is required, so
// its key has to be there, though null is a value it accepts.
Result<Batch, Error> read_batch(const Value& v, const Context& cx) {
  Batch b;
  QUELVO_TRY_VOID(Record("Batch", cx)
                      .required("main", b.main, read_job)
                      .defaulted("more", b.more, array_of(read_job))
                      .required("tags", b.tags)
                      .required("caps", b.caps)
                      .read(v));
  return b;
}

TEST(Record, NestedRecordsListsAndDynamicValues) {
  // One document mixes both forms: main is an array that leaves off its defaulted fields, and the
  // job in more is an object.
  auto b = read_text(R"({"main":["a",1,null],"more":[{"id":"b","count":2}],"tags":["x"],
                          "caps":{"z":1,"a":{"k":1,"k":[true]}}})",
                     read_batch);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->main.id, "a");
  ASSERT_EQ(b->more.size(), 1u);
  EXPECT_EQ(b->more[0].count, 2u);
  EXPECT_EQ(b->tags, std::vector<std::string>{"x"});
  // The parse behind read_text still holds both "k" members, since records need to see repeats.
  // Reading into a Value drops them, so repeats inside dynamic data are no error, unlike repeats
  // of a record's own fields.
  const Value* k = b->caps.find("a")->find("k");
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->is_array()) << "the dynamic value keeps the later key";
  EXPECT_EQ(b->caps.find("a")->members().size(), 1u);

  // A null for caps is stored as the null value and not reported as missing, while the absent more
  // stays an empty list.
  auto null_caps = read_text(R"({"main":["a",1,null],"tags":[],"caps":null})", read_batch);
  ASSERT_TRUE(null_caps) << null_caps.error().text();
  EXPECT_TRUE(null_caps->caps.is_null());
  EXPECT_TRUE(null_caps->more.empty());

  auto inner = read_text("{\"main\":[\"a\",1,null],\"tags\":[],\"caps\":0,\n\"more\":[{\"id\":\"b\"}]}", read_batch);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().text(), "missing field `count` at line 2 column 18") << "the inner record's place";

  EXPECT_EQ(read_text(R"({"main":["a",1,null],"tags":[1],"caps":0})", read_batch).error().kind,
            ErrorKind::invalid_type);
}

TEST(ReadTag, FindsTheTagOnceBesideTheFields) {
  // The tag stands second here: it is found by key, and its place among the members does not
  // matter.
  Value op = value_of(R"({"model_id":"m","kind":"load"})");
  EXPECT_EQ(*read_tag(op, "kind", {"generate", "load"}, Context::text()), 1u);

  // Under the text context the second "kind", in column 16, is refused. With the value context the
  // same members give 0, the index of "generate", because the later tag counts.
  auto twice = read_tag(value_of(R"({"kind":"load","kind":"generate"})"), "kind", {"generate", "load"},
                        Context::text());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "duplicate field `kind` at line 1 column 16");
  EXPECT_EQ(*read_tag(value_of(R"({"kind":"load","kind":"generate"})"), "kind", {"generate", "load"},
                      Context::value()),
            0u);
  // The place is the closing brace in column 16. It is known because value_of parses a text, and
  // its values carry positions for a context that asks for them.
  EXPECT_EQ(read_tag(value_of(R"({"model_id":"m"})"), "kind", {"load"}, Context::text()).error().text(),
            "missing field `kind` at line 1 column 16");
  EXPECT_EQ(read_tag(value_of(R"({"kind":"Load"})"), "kind", {"load"}, Context::text()).error().kind,
            ErrorKind::unknown_variant);
  EXPECT_EQ(read_tag(value_of("[]"), "kind", {"load"}, Context::text()).error().kind, ErrorKind::invalid_type);
}

TEST(Record, ReadsElementsAfterATag) {
  auto v = value_of(R"(["load", "a", 1, null])");
  Job j;
  // Starts at element 1, so "a" goes to id, 1 to count and null to label. Plain read would begin
  // at 0 and take "load" for the id.
  auto r = Record("Job", Context::text()).required("id", j.id).required("count", j.count).optional("label", j.label)
               .read_elements(v, 1);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(j.id, "a");
  EXPECT_EQ(j.count, 1u);
}

TEST(ReadText, NestingLimitIsTheCallers) {
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto any = [](const Value& v, const Context& cx) { return read_any(v, cx); };
  // 128 levels are one more than read_text allows by itself; the third argument raises the limit
  // for this call.
  EXPECT_EQ(read_text(deep, any).error().kind, ErrorKind::depth);
  EXPECT_TRUE(read_text(deep, any, 128));
}

}  // namespace
}  // namespace quelvo::json
