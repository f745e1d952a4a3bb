/*
 * Tests the error texts and the checked get, set and delete operations against the in-memory
 * store. The first two tests build failures by hand and compare the wording. The others each start
 * with a fresh store and use its call log, hooks and direct access to see what reached it and what
 * it holds afterwards.
 */
#include "quelvo/platform/keystore/keystore.h"

#include <gtest/gtest.h>

#include <vector>

#include "quelvo/platform/keystore/memory_store.h"

namespace quelvo::platform::keystore {
namespace {

using Kind = KeystoreError::Kind;

// The vanished and not_text rows have empty descriptions because their text is fixed. The
// unsupported row passes the label "open" and expects it to be left out.
TEST(KeystoreErrorText, EachFailureGetsItsKindAndLabelledText) {
  struct Case {
    StoreFailure failure;
    std::string label;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {{StoreFailure::Kind::access_denied, "collection is locked"}, "get", Kind::access_denied,
       "get: collection is locked"},
      {{StoreFailure::Kind::platform, "Could not connect"}, "set", Kind::failed, "set: platform failure: Could not connect"},
      {{StoreFailure::Kind::vanished, ""}, "delete", Kind::failed, "delete: entry vanished mid-operation"},
      {{StoreFailure::Kind::not_text, ""}, "get", Kind::failed, "get: stored value is not valid UTF-8 (item corrupt)"},
      {{StoreFailure::Kind::client, "2 matching entries were found"}, "get", Kind::failed,
       "get: 2 matching entries were found"},
      {{StoreFailure::Kind::unsupported, "plan9"}, "open", Kind::unsupported, "plan9"},
  };
  for (const auto& c : cases) {
    const KeystoreError e = keystore_error_text(c.failure, c.label);
    // The expected text is printed with a mismatch, to show which row failed.
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.text, c.text);
  }
}

TEST(SecureStoreMessage, NamesTheKindAndKeepsTheText) {
  // The labels are already in the text when it gets here, so the message only adds its own prefix.
  EXPECT_EQ(secure_store_message({Kind::failed, "get: platform failure: boom"}),
            "secure-store: keystore operation failed: get: platform failure: boom");
  const std::string denied = secure_store_message({Kind::access_denied, "get: locked"});
  EXPECT_TRUE(denied.starts_with("secure-store: the OS keystore refused access (get: locked). "));
  // Callers must not take a refusal for a missing entry, so the message has to say so.
  EXPECT_NE(denied.find("this is NOT treated as 'absent'"), std::string::npos);
  EXPECT_NE(denied.find("\"com.quelvo.app\""), std::string::npos);
  EXPECT_TRUE(denied.ends_with(", then retry."));
  EXPECT_TRUE(secure_store_message({Kind::unsupported, "plan9"})
                  .starts_with("secure-store: no OS keystore backend is compiled in for target_os=\"plan9\". "));
}

TEST(KeystoreOperations, RoundTripValuesExactlyAndAbsentIsNoValue) {
  MemoryCredentialStore store;
  // A missing entry is a successful result holding no value, not an error.
  EXPECT_EQ(keystore_get(store, "never.written").value(), std::nullopt);
  ASSERT_TRUE(keystore_set(store, "k", "  spaced value \n"));
  EXPECT_EQ(keystore_get(store, "k").value(), std::optional<std::string>("  spaced value \n"));
  // An empty value must read back as present and empty, distinct from the no value expected after
  // the delete.
  ASSERT_TRUE(keystore_set(store, "k", ""));
  EXPECT_EQ(keystore_get(store, "k").value(), std::optional<std::string>(""));
  ASSERT_TRUE(keystore_delete(store, "k"));
  EXPECT_EQ(keystore_get(store, "k").value(), std::nullopt);
  EXPECT_TRUE(keystore_delete(store, "k")) << "deleting a missing entry succeeds";
}

TEST(KeystoreOperations, LimitsAreCheckedBeforeTheStoreIsCalled) {
  MemoryCredentialStore store;
  // 1280 UTF-16 units pass, 1281 fail at "set"; a character outside the BMP
  // counts two units.
  EXPECT_TRUE(keystore_set(store, "v", std::string(1280, 'x')));
  // One unit over the limit, and the "set: " prefix shows that the value was refused, not the
  // name.
  auto over = keystore_set(store, "v", std::string(1281, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::failed);
  EXPECT_TRUE(over.error().text.starts_with("set: ")) << over.error().text;
  // 641 characters would pass if characters were counted; at two units each they come to 1282 and
  // must fail.
  std::string astral;
  for (int i = 0; i < 641; ++i) astral += "\xF0\x9F\x98\x80";  // 641 x U+1F600 = 1282 units
  EXPECT_FALSE(keystore_set(store, "v", astral));

  // 513 bytes is the longest name accepted. This write reaches the store, so the log is cleared
  // before the refusals below are counted.
  EXPECT_TRUE(keystore_set(store, std::string(513, 'n'), "x"));
  store.clear_calls();
  const std::string long_name(514, 'n');
  std::vector<KeystoreError> errors;
  // Errors are collected rather than asserted one by one, so all three operations run and get the
  // same checks.
  if (auto r = keystore_get(store, long_name); !r) errors.push_back(r.error());
  if (auto r = keystore_set(store, long_name, "x"); !r) errors.push_back(r.error());
  if (auto r = keystore_delete(store, long_name); !r) errors.push_back(r.error());
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors) {
    EXPECT_EQ(e.kind, Kind::failed);
    // The prefix is "open: " for all three, whichever operation was asked for, since the name
    // check comes first.
    EXPECT_TRUE(e.text.starts_with("open: ")) << e.text;
  }
  // A NUL would cut the name short in the Secret Service's attributes.
  EXPECT_FALSE(keystore_get(store, std::string("device.id\0x", 11)));
  // Covers the three calls with the long name and the one with the NUL: none of them got as far as
  // the store.
  EXPECT_TRUE(store.calls().empty());
}

TEST(KeystoreOperations, ValueThatIsNotTextIsACorruptItemNotAbsent) {
  MemoryCredentialStore store;
  // Written with put because keystore_set would refuse these bytes. 0xFF matches no UTF-8 lead
  // byte, so the read must fail instead of answering with no value.
  store.put("bin", "\xff\xfe");
  auto r = keystore_get(store, "bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(secure_store_message(r.error()),
            "secure-store: keystore operation failed: get: stored value is not valid UTF-8 (item corrupt)");
}

TEST(KeystoreOperations, BackendFailuresKeepTheirKind) {
  MemoryCredentialStore store;
  store.put("k", "v");
  // Answers a different failure for reads than for other operations, to show that access_denied
  // keeps its kind while platform becomes Kind::failed.
  store.set_failure_hook([](MemoryCredentialStore::Op op, std::string_view) -> std::optional<StoreFailure> {
    if (op == MemoryCredentialStore::Op::read) return StoreFailure{StoreFailure::Kind::access_denied, "locked"};
    return StoreFailure{StoreFailure::Kind::platform, "bus gone"};
  });
  auto got = keystore_get(store, "k");
  ASSERT_FALSE(got);
  // Compares kind and text together; the label "get" is added by the operation, not by the hook.
  EXPECT_EQ(got.error(), (KeystoreError{Kind::access_denied, "get: locked"}));
  auto set = keystore_set(store, "k", "w");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), (KeystoreError{Kind::failed, "set: platform failure: bus gone"}));
  // peek skips the hook, which would fail a normal read. The old value shows that the failed write
  // changed nothing.
  EXPECT_EQ(store.peek("k"), std::optional<std::string>("v"));
}

}  // namespace
}  // namespace quelvo::platform::keystore
