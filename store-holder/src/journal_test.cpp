/*
 * Checks the journal line codec in both directions: which texts decode and which are refused, what
 * absent members become, and the exact text written for each record shape. Encoded lines are also
 * fed back through the decoder and compared as whole values, so a member lost on either side shows
 * up. The tests are independent and share just one constant event line.
 */
#include "quelvo/store_holder/journal.h"

#include <gtest/gtest.h>

namespace quelvo::store_holder {
namespace {

// Carries neither "w", "tp" nor "wr", so it serves as a valid row, as a prefix for the
// trailing-text rows and as the source for the default checks.
constexpr const char* kEv = R"({"t":"ev","e":{"seq":4,"kind":"stored","cid":"bx","bytes":10,"at":59}})";

// The rows pin down how strict the decoder is. The tag may stand last, but must occur once and in
// lower case. Unknown members are skipped, even nested ones. Blanks may follow the object, a
// second object may not. `at` may be negative but not fractional, `bytes` may not be negative, and
// `kind` is free text.
TEST(Linia, ReadsAndRejects) {
  struct Case {
    const char* why;
    std::string text;
    // Tells just whether a value comes back, not which alternative it holds or with what contents;
    // the later tests compare those.
    bool ok;
  } cases[] = {
      {"plain event", kEv, true},
      {"tag last", R"({"e":{"seq":4,"kind":"k","cid":"c","bytes":1,"at":1},"t":"ev"})", true},
      {"tag wrong case", R"({"t":"Snap","version":0,"floor":1,"items":[]})", false},
      {"no tag", R"({"e":{"seq":4,"kind":"k","cid":"c","bytes":1,"at":1}})", false},
      {"tag twice", R"({"t":"op","t":"op","id":"a"})", false},
      {"unknown nested member", R"({"t":"op","id":"a","x":{"y":[1,{"z":2}]}})", true},
      {"second object after", std::string(kEv) + "{}", false},
      {"trailing space", std::string(kEv) + "  ", true},
      {"empty snap", R"({"t":"snap","version":0,"floor":1,"items":[]})", true},
      {"snap without floor", R"({"t":"snap","version":0,"items":[]})", false},
      {"wpis without at", R"({"t":"snap","version":1,"floor":2,"items":[{"cid":"c","bytes":1,"temperature":"hot","seq":1}]})", false},
      {"wpis bad temperature", R"({"t":"snap","version":1,"floor":2,"items":[{"cid":"c","bytes":1,"temperature":"warm","seq":1,"at":1}]})", false},
      {"member twice in nested event", R"({"t":"ev","e":{"seq":4,"seq":5,"kind":"k","cid":"c","bytes":1,"at":1}})", false},
      {"odd kind accepted", R"({"t":"ev","e":{"seq":4,"kind":"teleported","cid":"c","bytes":1,"at":1}})", true},
      {"negative at", R"({"t":"ev","e":{"seq":4,"kind":"k","cid":"c","bytes":1,"at":-3}})", true},
      {"fractional at", R"({"t":"ev","e":{"seq":4,"kind":"k","cid":"c","bytes":1,"at":1.5}})", false},
      {"negative bytes", R"({"t":"ev","e":{"seq":4,"kind":"k","cid":"c","bytes":-1,"at":1}})", false},
      {"op r accepted", R"({"t":"op","id":"a","h":"x","n":3,"r":"ignored"})", true},
      {"op without id", R"({"t":"op","h":"x"})", false},
      {"array line", R"(["ev"])", false},
  };
  // The rows share this one expectation, so `why` is what identifies a failing row.
  for (const auto& c : cases) EXPECT_EQ(decode_linia(c.text).has_value(), c.ok) << c.why;
}

TEST(Linia, AbsentMembersTakeTheirDefaults) {
  auto op = std::get<linia::Op>(decode_linia(R"({"t":"op","id":"a"})").value());
  EXPECT_EQ(op, (linia::Op{"a", "", 0}));
  auto ev = std::get<linia::Ev>(decode_linia(kEv).value());
  EXPECT_FALSE(ev.w);
  EXPECT_FALSE(ev.tp);
  // An explicit null for "tp" and "wr" has to give the same value as leaving them out.
  auto with_null = std::get<linia::Ev>(
      decode_linia(R"({"t":"ev","e":{"seq":4,"kind":"stored","cid":"bx","bytes":10,"at":59},"tp":null,"wr":null})").value());
  EXPECT_EQ(with_null, ev);
  auto snap = std::get<linia::Snap>(decode_linia(
      R"({"t":"snap","version":1,"floor":2,"items":[{"cid":"c","bytes":1,"temperature":"cold","seq":1,"at":5}]})").value());
  // Has to stop the test on a wrong size, because the lines below index the first item.
  ASSERT_EQ(snap.items.size(), 1u);
  EXPECT_FALSE(snap.items[0].wrapped);
  EXPECT_FALSE(snap.items[0].corrupt);
  EXPECT_EQ(snap.items[0].temperature, Temperature::cold);
}

TEST(Linia, WritesInDeclaredOrderAndRoundTrips) {
  ReplicaEvent e{7, "stored", "bcid", 12, 99};
  // `wr` is engaged but false, which must still be written. The event after it has both optionals
  // empty, and its text ends with "w".
  Linia ev = linia::Ev{e, true, Temperature::hot, false};
  EXPECT_EQ(encode_linia(ev),
            R"({"t":"ev","e":{"seq":7,"kind":"stored","cid":"bcid","bytes":12,"at":99},"w":true,"tp":"hot","wr":false})");
  EXPECT_EQ(encode_linia(linia::Ev{e, false, std::nullopt, std::nullopt}),
            R"({"t":"ev","e":{"seq":7,"kind":"stored","cid":"bcid","bytes":12,"at":99},"w":false})");
  Linia snap = linia::Snap{7, 8, {Wpis{"bcid", 12, Temperature::cold, false, 7, 99, true}}};
  EXPECT_EQ(encode_linia(snap),
            R"({"t":"snap","version":7,"floor":8,"items":[{"cid":"bcid","bytes":12,"temperature":"cold","wrapped":false,"seq":7,"at":99,"corrupt":true}]})");
  // The id contains a real line feed, while the raw string expected below holds a backslash and an
  // "n". The escape keeps the encoded record on one physical line.
  Linia op = linia::Op{"id\n1", "ab", 3};
  EXPECT_EQ(encode_linia(op), R"({"t":"op","id":"id\n1","h":"ab","n":3})");
  for (const Linia& l : {ev, snap, op}) EXPECT_EQ(decode_linia(encode_linia(l)).value(), l);
  // The same event as above, now with its members in alphabetical order, the form that the outbox
  // sends.
  EXPECT_EQ(json::write(replica_event_to_value(e)), R"({"at":99,"bytes":12,"cid":"bcid","kind":"stored","seq":7})");
}

}  // namespace
}  // namespace quelvo::store_holder
