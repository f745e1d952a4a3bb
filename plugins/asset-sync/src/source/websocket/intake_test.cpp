#include "intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/log.h"
#include "quelvo/base/uuid.h"
#include "quelvo/testing/deploy_channel.h"
#include "quelvo/testing/envelope_signer.h"
#include "quelvo/testing/http_server.h"
#include "quelvo/testing/zip_writer.h"

namespace quelvo::asset_sync::ws_intake {
namespace {

namespace fs = std::filesystem;
using testing::DeployChannel;

constexpr const char* kId = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";

// Builds a repeatable seed: base 1 gives the bytes 1, 4, 7 and so on up to 94. Another base gives
// another key pair, which is how a test gets a second device.
std::array<std::uint8_t, 32> seed_of(std::uint8_t base) {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(base + i * 3);
  return s;
}
// Derives the Ed25519 public key from the seed, so a link can be sealed for the device that holds
// that seed.
std::vector<std::uint8_t> public_of(const std::array<std::uint8_t, 32>& s) {
  auto kp = crypto::ed25519_key_pair(s).value();
  return {kp.public_key.begin(), kp.public_key.end()};
}
std::string b64(std::span<const std::uint8_t> b) { return base64::encode(b); }
// The filler bytes are 7, so a field built this way is valid base64 and not all zero. The count,
// 31 or 16 in the cases below, is then what is wrong with it.
std::string b64(std::size_t zeros) { return base64::encode(std::vector<std::uint8_t>(zeros, 7)); }

// A macro and not a function, because GTEST_SKIP returns from the function it is written in;
// inside a helper it would leave the test running.
#define SKIP_WITHOUT_AESNI() \
  if (!DeployChannel::can_encrypt()) GTEST_SKIP() << "libsodium's AES-256-GCM needs AES-NI on this machine"

TEST(BundleLink, DecryptsWhatTheBackendSealed) {
  SKIP_WITHOUT_AESNI();
  const auto seed = seed_of(1);
  const std::string link = "https://cdn.example/bundles/x.zip?sig=abc";
  auto sealed = DeployChannel::encrypt_link_for(public_of(seed), kId, link).value();
  // Every text form of the id gives the same additional data.
  for (const char* form : {"6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b", "{6F1C2A9E-3B4D-4E5F-8A7B-9C0D1E2F3A4B}",
                           "6f1c2a9e3b4d4e5f8a7b9c0d1e2f3a4b", "urn:uuid:6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b"}) {
    SCOPED_TRACE(form);
    auto aad = uuid::parse_uuid(form).value();
    // The link was sealed once, under the hyphenated lower-case id. Opening it with the bytes
    // parsed from each spelling shows that the additional data is the 16-byte id and not its text.
    auto r = decrypt_bundle_link(sealed.encrypted_bundle_link_b64, sealed.ephemeral_pubkey_b64,
                                 sealed.encryption_nonce_b64, aad, seed);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, link);
  }
}

// Each case hands over a link that must not open and pins the start of the fault. The malformed
// cases take a good sealed link and replace a single field, so the fault named is the one for that
// field.
TEST(BundleLink, RefusesWhatDoesNotOpen) {
  SKIP_WITHOUT_AESNI();
  const auto seed = seed_of(1);
  auto sealed = DeployChannel::encrypt_link_for(public_of(seed), kId, "https://h/x").value();
  auto for_other_id = DeployChannel::encrypt_link_for(public_of(seed), "00000000-0000-4000-8000-000000000001",
                                                      "https://h/x").value();
  auto for_other_device = DeployChannel::encrypt_link_for(public_of(seed_of(9)), kId, "https://h/x").value();
  // The byte 0xff cannot occur in UTF-8. The link is sealed correctly, so decryption succeeds and
  // the text check after it has to refuse.
  auto invalid_utf8 = DeployChannel::encrypt_link_for(public_of(seed), kId, "https://h/\xff").value();
  // A wrong id and a wrong device share one text: AES-GCM reports that authentication failed, not
  // which input was at fault.
  const std::string mismatch = "BUNDLE_DEPLOY frame decrypt failed (key/nonce/AAD mismatch or tamper): ";
  struct Case {
    const char* name;
    testing::EncryptedLink link;
    std::string error_start;
  };
  const Case cases[] = {
      {"another id", for_other_id, mismatch},
      {"another device", for_other_device, mismatch},
      {"a 31-byte key", {sealed.encrypted_bundle_link_b64, b64(31), sealed.encryption_nonce_b64},
       "ephemeral_pubkey_b64 must be 32 bytes, got 31"},
      {"a key of small order", {sealed.encrypted_bundle_link_b64, b64(std::vector<std::uint8_t>(32, 0)), sealed.encryption_nonce_b64},
       "X25519 shared secret is all zero"},
      {"a key not base64", {sealed.encrypted_bundle_link_b64, "abc", sealed.encryption_nonce_b64},
       "ephemeral_pubkey_b64 not base64: "},
      {"a 16-byte nonce", {sealed.encrypted_bundle_link_b64, sealed.ephemeral_pubkey_b64, b64(16)},
       "AES-GCM nonce must be 12 bytes, got 16"},
      {"a nonce not base64", {sealed.encrypted_bundle_link_b64, sealed.ephemeral_pubkey_b64, "AA=A"},
       "nonce_b64 not base64: "},
      {"a link not base64", {"!!", sealed.ephemeral_pubkey_b64, sealed.encryption_nonce_b64}, "encrypted_b64 not base64: "},
      {"a link that is no text", invalid_utf8, "decrypted bundle_link is not UTF-8: "},
  };
  auto aad = uuid::parse_uuid(kId).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decrypt_bundle_link(c.link.encrypted_bundle_link_b64, c.link.ephemeral_pubkey_b64,
                                 c.link.encryption_nonce_b64, aad, seed);
    ASSERT_FALSE(r);
    // A search limited to position 0 makes this a prefix test; whatever detail follows the prefix
    // may vary.
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
  }
}

// A staging root, a TLS download server and a way to deploy through the whole intake.
struct Intake {
  fs::path dir;
  std::array<std::uint8_t, 32> seed = seed_of(1);
  std::unique_ptr<testing::HttpServer> tls;
  std::unique_ptr<testing::HttpServer> plain;
  std::shared_ptr<ws_detail::Shared> shared = std::make_shared<ws_detail::Shared>();
  DownloadOptions options;
  testing::EnvelopeSigner signer = testing::EnvelopeSigner::throwaway();

  Intake() {
    std::string tmpl = (fs::temp_directory_path() / "ws-intake-XXXXXX").native();
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer and not a
    // literal. Each Intake gets a folder of its own.
    dir = ::mkdtemp(tmpl.data());
    shared->staging_dir = dir / ".staged-ws";
    fs::create_directories(shared->staging_dir);
    tls = testing::HttpServer::start_tls({"localhost"}).value();
    plain = testing::HttpServer::start().value();
    // The temporary stream closes at the end of the statement, so the certificate is complete on
    // disk before a download reads it through ca_file.
    std::ofstream(dir / "ca.pem") << tls->certificate_pem();
    options.ca_file = (dir / "ca.pem").native();
  }
  ~Intake() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(dir, ec);
  }

  // Makes an envelope whose payload_hash fits the given body. With upper set the hex digits are
  // the same but in capitals, for the case that expects the hash to be compared as exact text. The
  // times are fixed and one hour apart, so nothing here depends on when the test runs.
  records::SignedEnvelope envelope(const std::string& body, const std::string& nonce, bool upper = false) const {
    auto d = crypto::sha256(crypto::bytes_of(body));
    std::string hex = hex::encode(std::span<const std::uint8_t>(d));
    if (upper) std::ranges::transform(hex, hex.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    records::SignedEnvelope e;
    e.nonce = nonce;
    e.payload_hash = "sha256:" + hex;
    e.issued_at = records::Timestamp::from_time_point(Clock::WallTime(std::chrono::seconds(1'740'823'200)));
    e.expires_at = records::Timestamp::from_time_point(Clock::WallTime(std::chrono::seconds(1'740'826'800)));
    e.signature = "ed25519:x";
    return e;
  }

  // Seals the link for this fixture's device under the same id the frame carries, then runs the
  // whole intake. A refusal therefore comes from the link, the download or the archive, not from
  // the sealing.
  Result<void, std::string> deploy(const std::string& id, const records::SignedEnvelope& env, const std::string& link) {
    auto sealed = DeployChannel::encrypt_link_for(public_of(seed), id, link).value();
    ws_frames::inbound::Deploy f{id, env, sealed.encrypted_bundle_link_b64, sealed.ephemeral_pubkey_b64,
                                 sealed.encryption_nonce_b64};
    return run_intake(*shared, f, b64(seed), options);
  }
};

std::string archive(const std::string& script) {
  return testing::ZipWriter().add("content/index.js", script).add("content/lib/a.js", "1").finish();
}

// Follows one good deploy through to everything it leaves behind: the queued item, the unpacked
// file, the envelope beside the content and the in_flight entry.
TEST(Intake, StagesAVerifiedDownload) {
  SKIP_WITHOUT_AESNI();
  Intake in;
  const std::string zip = archive("console.log(1)");
  in.tls->enqueue({200, {}, {}, zip});
  auto env = in.envelope(zip, "n-1");
  ASSERT_TRUE(in.deploy(kId, env, in.tls->url("/b.zip")));
  auto taken = in.shared->bundles.try_take();
  ASSERT_TRUE(std::holds_alternative<ws_detail::QueuedBundle>(taken));
  const auto& q = std::get<ws_detail::QueuedBundle>(taken);
  EXPECT_EQ(q.staged.bundle_id, kId);
  EXPECT_EQ(q.staged.content_hash, env.payload_hash);
  // The content sits two levels below the staging root: the id's folder, then a folder for this
  // one deploy. That second level is what lets two deploys of one id exist side by side.
  EXPECT_EQ(q.staged.content_dir.parent_path().parent_path(), in.shared->staging_dir / kId);
  std::ifstream f(q.staged.content_dir / "index.js");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "console.log(1)");
  std::ifstream e(q.staged.content_dir.parent_path() / "envelope.json");
  std::string written(std::istreambuf_iterator<char>(e), {});
  EXPECT_EQ(written, records::write_signed_envelope(env, 2));
  // The file ends with the closing brace, without a newline after it.
  EXPECT_EQ(written.back(), '}');
  EXPECT_EQ(in.shared->in_flight.at(kId).nonce, "n-1");
  // No header of ours went with the download.
  auto reqs = in.tls->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].header("Authorization"));
}

TEST(Intake, RefusesBadDownloadsWithoutNamingTheLink) {
  SKIP_WITHOUT_AESNI();
  struct Case {
    const char* name;
    std::function<std::string(Intake&)> serve;  // answers the link to deploy
    std::string error_start;
    bool upper = false;
  };
  const std::string zip = archive("x");
  const Case cases[] = {
      {"a 404",
       [](Intake& in) {
         in.tls->enqueue({404});
         return in.tls->url("/secret-path.zip");
       },
       "fetch failed: HTTP status 404"},
      {"plain http",
       [](Intake& in) { return in.plain->url("/secret-path.zip"); }, std::string(kHttpsOnlyText)},
      {"a file link", [](Intake&) { return std::string("file:///etc/secret-path"); }, std::string(kHttpsOnlyText)},
      {"no URL", [](Intake&) { return std::string("secret-path"); }, std::string(kHttpsOnlyText)},
      {"a redirect to http off loopback",
       [](Intake& in) {
         in.tls->enqueue({302, {}, {{"Location", "http://192.0.2.1/secret-path"}}});
         return in.tls->url("/a");
       },
       std::string(kHttpsOnlyText)},
      {"a redirect to http on loopback",
       [](Intake& in) {
         in.tls->enqueue({302, {}, {{"Location", in.plain->url("/secret-path")}}});
         return in.tls->url("/a");
       },
       std::string(kHttpsOnlyText)},
      {"a redirect to a file",
       [](Intake& in) {
         in.tls->enqueue({301, {}, {{"Location", "file:///secret-path"}}});
         return in.tls->url("/a");
       },
       std::string(kHttpsOnlyText)},
      {"an upper-case hash",
       [&zip](Intake& in) {
         in.tls->enqueue({200, {}, {}, zip});
         return in.tls->url("/secret-path");
       },
       "payload_hash mismatch: envelope said sha256:", true},
      {"a relative redirect that leaves https",
       [](Intake& in) {
         in.tls->enqueue({302, {}, {{"Location", "http:/secret-path"}}});
         return in.tls->url("/a");
       },
       std::string(kHttpsOnlyText)},
      {"a trickled body",
       [&zip](Intake& in) {
         in.options.rate_floor = {1000, std::chrono::seconds(1)};
         in.tls->enqueue({200, {}, {}, zip, false, 1, {}, {}, std::chrono::milliseconds(500)});
         return in.tls->url("/secret-path");
       },
       "read body: too_slow: fewer than 1000 bytes a second moved over 1 s (HTTP 200)"},
      {"a head that never comes",
       [&zip](Intake& in) {
         in.options.rate_floor = {1000, std::chrono::seconds(1)};
         in.tls->enqueue({200, {}, {}, zip, false, 0, std::chrono::seconds(30)});
         return in.tls->url("/secret-path");
       },
       "fetch failed: too_slow: fewer than 1000 bytes a second moved over 1 s"},
      {"a cut body",
       [&zip](Intake& in) {
         testing::Reply r{200, {}, {}, zip};
         r.cut_after = 10;
         in.tls->enqueue(r);
         return in.tls->url("/secret-path");
       },
       "read body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Intake in;
    log::Capture cap;
    std::string link = c.serve(in);
    auto r = in.deploy(kId, in.envelope(zip, "n", c.upper), link);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    EXPECT_EQ(r.error().find("secret-path"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("localhost"), std::string::npos) << r.error();
    for (const auto& m : cap.messages()) EXPECT_EQ(m.find("secret-path"), std::string::npos) << m;
    EXPECT_FALSE(fs::exists(in.shared->staging_dir / kId));
    EXPECT_TRUE(in.shared->in_flight.empty());
    EXPECT_TRUE(in.plain->requests().empty());
  }
}

TEST(Intake, FollowsHttpsRedirects) {
  SKIP_WITHOUT_AESNI();
  struct Case {
    const char* location;
    const char* target;  // what the second request asked for
  };
  const Case cases[] = {
      {"/next", "/next"},
      {"next.zip", "/dir/next.zip"},
      {"../x.zip", "/x.zip"},
      {"./sub/y.zip?sig=1", "/dir/sub/y.zip?sig=1"},
      {"?sig=2", "/dir/first?sig=2"},
      {"//localhost:PORT/z.zip", "/z.zip"},
  };
  const std::string zip = archive("y");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    Intake in;
    std::string location = c.location;
    if (auto at = location.find("PORT"); at != std::string::npos) location.replace(at, 4, std::to_string(in.tls->port()));
    in.tls->enqueue({302, {}, {{"Location", location}}});
    in.tls->enqueue({200, {}, {}, zip});
    auto r = in.deploy(kId, in.envelope(zip, "n"), in.tls->url("/dir/first"));
    ASSERT_TRUE(r) << r.error();
    auto reqs = in.tls->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, c.target);
  }
}

// An id becomes a folder name under the staging root, and "../etc" would climb out of it. The id
// must be refused as no UUID before the link is opened or fetched.
TEST(Intake, RefusesIdsBeforeAnyDownload) {
  SKIP_WITHOUT_AESNI();
  Intake in;
  auto env = in.envelope("x", "n");
  auto sealed = DeployChannel::encrypt_link_for(public_of(in.seed), kId, in.tls->url("/x")).value();
  ws_frames::inbound::Deploy f{"../etc", env, sealed.encrypted_bundle_link_b64, sealed.ephemeral_pubkey_b64,
                               sealed.encryption_nonce_b64};
  auto r = run_intake(*in.shared, f, b64(in.seed), in.options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("decrypt: bundle_id is not a UUID: ", 0), 0u) << r.error();
  auto bad_seed = run_intake(*in.shared, f, "AAAA", in.options);
  // The frame still has the bad id, yet the error is about the key, so the signing key is checked
  // first. "AAAA" decodes to 3 bytes.
  EXPECT_EQ(bad_seed.error(), "decrypt: signing key: device_signing_key_b64: expected 32-byte seed, got 3");
  EXPECT_TRUE(in.tls->requests().empty());
}

TEST(Intake, TheDeviceCapIsExact) {
  SKIP_WITHOUT_AESNI();
  Intake in;
  in.options.cap = 1'000'000;  // the same rule as the 100 MiB cap, without its memory
  // Not a zip on purpose: with 1,000,000 bytes at a cap of 1,000,000, the failure must come from
  // the unzip step, which shows that the cap and hash checks let the body pass. One byte more is
  // refused by the cap.
  const std::string at_cap(1'000'000, 'z');
  in.tls->enqueue({200, {}, {}, at_cap});
  auto passed = in.deploy(kId, in.envelope(at_cap, "n"), in.tls->url("/x"));
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().rfind("unzip: ", 0), 0u) << passed.error();  // past the cap and the hash
  in.tls->enqueue({200, {}, {}, at_cap + "z"});
  auto over = in.deploy(kId, in.envelope(at_cap + "z", "n"), in.tls->url("/x"));
  EXPECT_EQ(over.error(), "bundle exceeds device cap (1000001 > 1000000 bytes)");
}

// Entry 0 is good and entry 1 has a wrong checksum, so the unpacking fails after it has begun. The
// staging root must then be empty, the id's own folder included.
TEST(Intake, AFailedUnpackTakesItsFolderWithItAndLeavesNoEntry) {
  SKIP_WITHOUT_AESNI();
  Intake in;
  testing::ZipWriter::Options bad_crc;
  bad_crc.wrong_crc = true;
  const std::string zip = testing::ZipWriter().add("a.js", "ok").add("b.js", "broken", bad_crc).finish();
  in.tls->enqueue({200, {}, {}, zip});
  auto r = in.deploy(kId, in.envelope(zip, "n"), in.tls->url("/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("unzip: read zip entry 1: ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::is_empty(in.shared->staging_dir));
  EXPECT_TRUE(in.shared->in_flight.empty());
}

// Adds up the sizes of regular files at any depth, so a leftover in a nested folder changes the
// total.
std::uintmax_t bytes_under(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// A bomb whose headers claim a few bytes unpacks up to the cap before it is
// refused; what it wrote goes with it, each time, and a staged bundle of
// another id stays as it was.
TEST(Intake, ARefusedBombLeavesTheStagingAreaAsItWas) {
  SKIP_WITHOUT_AESNI();
  Intake in;
  const std::string good = archive("kept");
  in.tls->enqueue({200, {}, {}, good});
  ASSERT_TRUE(in.deploy(kId, in.envelope(good, "n0"), in.tls->url("/good")));
  const std::uintmax_t before = bytes_under(in.shared->staging_dir);
  // The zeros alone run 1,048,576 bytes past kMaxUnpackedBytes, so the limit has to act on what is
  // really written.
  const std::string bomb =
      testing::ZipWriter().add("index.js", "1").add_zeros("zeros", kMaxUnpackedBytes + (1u << 20), 16).finish();
  const std::string other = "00000000-0000-4000-8000-0000000000b0";
  // Sent twice under different nonces, so that leftovers piling up from one attempt to the next
  // would show.
  for (const char* nonce : {"b1", "b2"}) {
    SCOPED_TRACE(nonce);
    in.tls->enqueue({200, {}, {}, bomb});
    auto r = in.deploy(other, in.envelope(bomb, nonce), in.tls->url("/bomb"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("unzip: ", 0), 0u) << r.error();
    EXPECT_EQ(bytes_under(in.shared->staging_dir), before);
    EXPECT_FALSE(fs::exists(in.shared->staging_dir / other));
  }
  // The one entry is the good bundle's; neither bomb was recorded.
  EXPECT_EQ(in.shared->in_flight.size(), 1u);
}

// Two deploys of one id before the first is installed: each keeps its own
// content and every answer carries the nonce of what it answers.
TEST(Intake, ARedeployNeverChangesAQueuedBundle) {
  SKIP_WITHOUT_AESNI();
  Intake in;
  // No worker thread belongs to this source, so commands stay in the queue where the test can take
  // them, and the stop in its destructor finds nothing to join.
  WebSocketBundleSource source(in.shared);
  const std::string first = archive("first"), broken = "not a zip", third = archive("third");
  in.tls->enqueue({200, {}, {}, first});
  ASSERT_TRUE(in.deploy(kId, in.envelope(first, "n1"), in.tls->url("/1")));
  in.tls->enqueue({200, {}, {}, broken});
  // The failed deploy must leave the in_flight entry at n1. Had it moved to n2, poll_pending would
  // drop the first bundle as replaced.
  ASSERT_FALSE(in.deploy(kId, in.envelope(broken, "n2"), in.tls->url("/2")));

  auto a = source.poll_pending().value();
  ASSERT_TRUE(a);
  std::ifstream f(a->content_dir / "index.js");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "first");

  // A third deploy while the first is being installed.
  in.tls->enqueue({200, {}, {}, third});
  ASSERT_TRUE(in.deploy(kId, in.envelope(third, "n3"), in.tls->url("/3")));
  EXPECT_TRUE(fs::exists(a->content_dir / "index.js"));  // still the installer's
  // At this point in_flight holds n3 and handed_out holds n1. The answer must carry n1, the deploy
  // the installer really had, and leave n3 waiting.
  ASSERT_TRUE(source.ack(kId));
  auto cmd = in.shared->commands.try_take();
  ASSERT_TRUE(std::holds_alternative<WsCommand>(cmd));
  EXPECT_EQ(std::get<WsCommand>(cmd), WsCommand(WsInstalled{kId, "n1"}));
  EXPECT_EQ(in.shared->in_flight.at(kId).nonce, "n3");

  auto b = source.poll_pending().value();
  ASSERT_TRUE(b);
  std::ifstream g(b->content_dir / "index.js");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(g), {}), "third");
  ASSERT_TRUE(source.nack(kId, "why"));
  EXPECT_EQ(std::get<WsCommand>(in.shared->commands.try_take()), WsCommand(WsFailed{kId, "n3", "why"}));
  // The second bundle was both handed out and the newest of its id, so answering it clears its
  // in_flight entry too.
  EXPECT_TRUE(in.shared->in_flight.empty());
}

// Both deploys are queued before the first poll. One poll_pending call skips n1, because in_flight
// already names n2, and returns the second bundle; the next call finds the queue empty.
TEST(Intake, AnItemReplacedInFlightIsDroppedUnanswered) {
  SKIP_WITHOUT_AESNI();
  Intake in;
  WebSocketBundleSource source(in.shared);
  const std::string one = archive("one"), two = archive("two");
  in.tls->enqueue({200, {}, {}, one});
  in.tls->enqueue({200, {}, {}, two});
  ASSERT_TRUE(in.deploy(kId, in.envelope(one, "n1"), in.tls->url("/1")));
  ASSERT_TRUE(in.deploy(kId, in.envelope(two, "n2"), in.tls->url("/2")));
  auto b = source.poll_pending().value();
  ASSERT_TRUE(b);
  std::ifstream g(b->content_dir / "index.js");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(g), {}), "two");
  EXPECT_FALSE(source.poll_pending().value());
}

}  // namespace
}  // namespace quelvo::asset_sync::ws_intake
