/*
 * Tests nonce parsing on its own, then the delete and verify ops against a real store in a
 * temporary folder. The fixture opens a holder with a manual clock and a captured log, and hold()
 * gives it a unit by writing the file and recording the stored event. Tests then damage the files
 * or entries behind the holder's back, run an op and check the reply lists, the events and what is
 * left in the registry. Most call the op functions directly; the last one installs the routes and
 * sends JSON text through the dispatcher.
 */
#include "quelvo/store_holder/delete_verify_op.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/store_holder/registry.h"
#include "quelvo/store_holder/store.h"
#include "test_support.h"

namespace quelvo::store_holder {
namespace {

namespace fsys = std::filesystem;
using ::testing::ElementsAre;
using testing::LogLines;
using testing::TempDir;

TEST(ParseNonce, HexAndBase64UrlForms) {
  std::array<std::uint8_t, 16> seq{};
  for (int i = 0; i < 16; ++i) seq[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  // Upper-case hex digits are accepted as well.
  EXPECT_EQ(parse_nonce("000102030405060708090A0B0C0D0E0F"), seq);
  EXPECT_EQ(parse_nonce("AAECAwQFBgcICQoLDA0ODw"), seq);
  EXPECT_EQ(parse_nonce("AAECAwQFBgcICQoLDA0ODw=="), seq);
  // Even length but not 16 bytes of hex: tried as base64url, which gives 16 bytes here.
  EXPECT_TRUE(parse_nonce("0123456789abcdef0123456789abcdef").has_value());
  // The digit z is 51, binary 110011, so the 4 spare bits at the end are not zero, and the text is
  // still accepted.
  EXPECT_TRUE(parse_nonce(std::string(22, 'z')).has_value());
  // The first is 15 bytes as hex and 22 as base64url, so neither reading fits. The next two use +
  // and / from the standard alphabet. The 20 and 24 digits at the end decode to 15 and 18 bytes.
  for (std::string_view bad : {"000102030405060708090a0b0c0d0e", "AAECAwQFBgcICQoLDA0OD+", "AAECAwQFBgcICQoLDA0OD/",
                               "", "AAECAwQFBgcICQoLDA0O", "AAECAwQFBgcICQoLDA0ODwAB"}) {
    EXPECT_EQ(parse_nonce(bad), std::nullopt) << bad;
  }
}

// Members are destroyed in reverse order, so the holder goes before the clock it points to and
// before the folder that contains its store. Keep holder_ last.
class Ops : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c = store_holder_config_new(dir_.path() / "store");
    c.log = log_;
    c.clock = &clock_;
    auto h = Holder::open(std::move(c));
    // A fatal failure in SetUp keeps the test body from running, so tests may use holder_ without
    // a check.
    ASSERT_TRUE(h.has_value()) << h.error().message;
    holder_ = std::move(*h);
  }
  // Places a unit file and indexes it as the store op would.
  std::string hold(std::string_view bytes) {
    const Cid c = testing::cid_of(bytes);
    const std::string text = cid_format(c);
    // The lambda returns nothing because ASSERT_TRUE needs a void function. A failure there leaves
    // the lambda but not hold().
    holder_->with_state([&](StoreState& s) {
      testing::write_file(unit_path(s.root, c), bytes);
      ASSERT_TRUE(record_replica_event(s.registry, clock_, "stored", text, bytes.size(), true, Temperature::hot, false));
    });
    return text;
  }
  fsys::path path_of(const std::string& text) {
    return holder_->with_state([&](StoreState& s) { return unit_path(s.root, cid_parse(text).value()); });
  }
  bool indexed(const std::string& text) {
    return holder_->with_state([&](StoreState& s) { return s.registry.units.count(text) == 1; });
  }
  static json::Value op(const std::string& text) { return json::parse(text).value(); }
  // Strings come back as they are and other values as sorted JSON, so a list of objects such as
  // "failed" can be compared as text.
  static std::vector<std::string> list(const json::Value& a, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& v : a.find(key)->items()) out.push_back(v.is_string() ? v.as_string() : json::write_sorted(v));
    return out;
  }
  static std::vector<std::string> kinds(const json::Value& a) {
    std::vector<std::string> out;
    for (const auto& v : a.find("replica_events")->items()) out.push_back(v.find("kind")->as_string());
    return out;
  }
  // Puts the names into the JSON as they are, so malformed CIDs can be passed too. The default
  // nonce is 32 hex zeros, meaning 16 zero bytes.
  json::Value verify(const std::vector<std::string>& units, std::string nonce = std::string(32, '0')) {
    std::string u;
    for (const auto& x : units) u += (u.empty() ? "\"" : ",\"") + x + "\"";
    return store_op_verify(*holder_, "v", op(fmt::format(R"({{"nonce":"{}","units":[{}]}})", nonce, u)));
  }

  TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  std::unique_ptr<Holder> holder_;
};

TEST_F(Ops, DeleteEvictsHeldUnits) {
  const std::string a = hold("alpha");
  const std::string stray = cid_format(testing::cid_of("stray"));
  testing::write_file(path_of(stray), "stray");  // in its drawer, never indexed
  // The request mixes text that doesn't parse, a held unit and a stray file. Unparsed text comes
  // first in not_found because the op starts that list with it.
  json::Value r = store_op_delete(*holder_, "d", op(fmt::format(R"({{"units":["bad","{}","{}"]}})", a, stray)));
  EXPECT_TRUE(r.find("ok")->as_bool());
  EXPECT_THAT(list(r, "deleted"), ElementsAre(a));
  EXPECT_THAT(list(r, "not_found"), ElementsAre("bad", stray));
  EXPECT_THAT(kinds(r), ElementsAre("evicted"));
  EXPECT_EQ(r.find("replica_events")->items()[0].find("bytes")->as_number().as_u64(), 5u);
  EXPECT_FALSE(fsys::exists(path_of(a)));
  // The stray file is gone although its unit was reported as not found.
  EXPECT_FALSE(fsys::exists(path_of(stray)));
  EXPECT_FALSE(indexed(a));
}

TEST_F(Ops, DeleteThatCannotRemoveTheFileKeepsTheEntry) {
  const std::string a = hold("alpha");
  fsys::remove(path_of(a));
  fsys::create_directories(path_of(a) / "not-empty");  // a folder where the file was: unlink fails
  json::Value r = store_op_delete(*holder_, "d", op(fmt::format(R"({{"units":["{}"]}})", a)));
  EXPECT_THAT(list(r, "not_found"), ElementsAre(a));
  EXPECT_TRUE(list(r, "deleted").empty());
  // The entry must survive, since the path could not be cleared.
  EXPECT_TRUE(indexed(a));
  EXPECT_TRUE(log_->has("delete: nie udało się usunąć " + a + " ("));
}

TEST_F(Ops, VerifyDigestIsOverTheNonceAndTheBytes) {
  const std::string abc = hold("abc");
  // The same unit twice: two events, but a single member in the digests object.
  json::Value r = verify({abc, abc}, "000102030405060708090a0b0c0d0e0f");
  std::string preimage;
  for (int i = 0; i < 16; ++i) preimage.push_back(static_cast<char>(i));
  preimage += "abc";
  // Computed apart from the op, over the 16 nonce bytes followed by the 3 content bytes.
  const std::string want = hex::encode(crypto::sha256(crypto::bytes_of(preimage)));
  ASSERT_NE(r.find("digests")->find(abc), nullptr);
  EXPECT_EQ(r.find("digests")->find(abc)->as_string(), want);
  EXPECT_EQ(r.find("digests")->members().size(), 1u);
  EXPECT_THAT(kinds(r), ElementsAre("verified", "verified"));
  EXPECT_TRUE(r.find("ok")->as_bool());
}

TEST_F(Ops, VerifyFindsMissingAndCorruptUnits) {
  const std::string gone = hold("gone");
  const std::string changed = hold("changed");
  const std::string marked = hold("marked");
  const std::string unread = hold("unreadable");
  fsys::remove(path_of(gone));
  // The same length as before, so the size can't give the change away and only hashing finds it.
  testing::write_file(path_of(changed), "changeD");
  holder_->with_state([&](StoreState& s) { s.registry.units.at(marked).corrupt = true; });
  fsys::remove(path_of(marked));  // marked units are not opened: no missing event for it
  fsys::remove(path_of(unread));
  fsys::create_directories(path_of(unread));  // opens, but reading fails with EISDIR
  // A well-formed CID without an entry. It is reported as missing, with no event.
  const std::string never = cid_format(testing::cid_of("never held"));

  json::Value r = verify({"bad", gone, changed, marked, unread, never});
  // Corrupt units appear here as well, and the unreadable one does not, because a read error
  // doesn't show that the unit is gone.
  EXPECT_THAT(list(r, "missing"), ElementsAre("bad", gone, changed, marked, never));
  EXPECT_THAT(list(r, "corrupt"), ElementsAre(changed, marked));
  EXPECT_THAT(list(r, "failed"), ElementsAre(fmt::format(R"({{"cid":"{}","reason":"io_error"}})", unread)));
  EXPECT_THAT(kinds(r), ElementsAre("corrupt"));  // the missing event is recorded, not listed
  // The read error alone causes this; the missing and corrupt units would have left it true.
  EXPECT_FALSE(r.find("ok")->as_bool());
  EXPECT_TRUE(r.find("digests")->members().empty());
  // Recording the missing event took the unit out of the registry, whereas the corrupt one below
  // stays listed with its flag set.
  EXPECT_FALSE(indexed(gone));
  holder_->with_state([&](StoreState& s) { EXPECT_TRUE(s.registry.units.at(changed).corrupt); });
}

TEST_F(Ops, VerifyRefusesABadNonceBeforeLookingAtUnits) {
  const std::string gone = hold("gone");
  // With the file gone, a verify that got as far as the units would drop the entry. That it is
  // still indexed at the end shows the op stopped at the nonce.
  fsys::remove(path_of(gone));
  // No nonce, a nonce that isn't a string, and one that is too short all give the same error.
  for (const std::string body : {R"({"units":[]})", R"({"nonce":7})", R"({"nonce":"abc"})"}) {
    json::Value r = store_op_verify(*holder_, "v", op(body));
    EXPECT_EQ(r.find("error")->as_string(), "bad_nonce") << body;
    EXPECT_EQ(r.find("detail")->as_string(), "pole `nonce` musi być 16 bajtami w hex albo base64url");
  }
  json::Value r = store_op_verify(*holder_, "v", op(fmt::format(R"({{"nonce":"x","units":["{}"]}})", gone)));
  EXPECT_EQ(r.find("error")->as_string(), "bad_nonce");
  EXPECT_TRUE(indexed(gone));
}

TEST_F(Ops, ReachedThroughTheDispatcher) {
  // The routes must be installed before op() is called, since the dispatcher finds the handler by
  // the request's kind.
  install_delete_verify_ops(*holder_);
  const std::string a = hold("alpha");
  auto v = json::parse(holder_->op(fmt::format(R"({{"op_id":"v1","kind":"verify","nonce":"{}","units":["{}"]}})",
                                               std::string(32, 'f'), a)));
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->find("ok")->as_bool());
  // Delete runs second because it removes the unit that verify needs.
  auto d = json::parse(holder_->op(fmt::format(R"({{"op_id":"d1","kind":"delete","units":["{}"]}})", a)));
  ASSERT_TRUE(d.has_value());
  EXPECT_THAT(list(*d, "deleted"), ElementsAre(a));
}

}  // namespace
}  // namespace quelvo::store_holder
