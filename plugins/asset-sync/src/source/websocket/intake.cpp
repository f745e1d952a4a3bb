#include "intake.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "quelvo/base/atomic_file.h"
#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/disk_space.h"
#include "quelvo/base/http.h"
#include "quelvo/base/log.h"
#include "quelvo/base/url.h"
#include "quelvo/base/utf8.h"
#include "quelvo/base/uuid.h"

namespace quelvo::asset_sync::ws_intake {
namespace {

namespace fs = std::filesystem;

// Uses OPENSSL_cleanse because a plain memset on a buffer that is about to be freed may be
// optimised away. The length is size(), so the container must hold one-byte elements. The contents
// become zero but the size stays.
template <class C>
void wipe(C& c) {
  if (!c.empty()) OPENSSL_cleanse(c.data(), c.size());
}

// Overwrites the bytes when the scope ends, on early error returns too. It does not own them:
// declare it after the buffer, so that it is destroyed first, and do not resize or move the buffer
// while it lives.
struct Wiped {
  std::span<std::uint8_t> bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Only https leaves the machine: the link is the device's secret.
bool https_url(std::string_view text) {
  auto u = url::parse(text);
  return u && u->scheme == "https" && u->host && !u->host->empty();
}

// The failure without the link: its kind and the status, never curl's text
// (the floor's own words name no address).
std::string describe(const http::Error& e) {
  std::string out(http::to_string(e.kind));
  if (e.kind == http::ErrorKind::too_slow) out += ": " + e.message;
  if (e.status != 0) out += fmt::format(" (HTTP {})", e.status);
  return out;
}

Result<std::string, std::string> download(const std::string& link, const DownloadOptions& o) {
  if (!https_url(link)) return fail(std::string(kHttpsOnlyText));
  http::ClientOptions co;
  co.connect_timeout = o.connect_timeout;
  co.idle_timeout = o.idle_timeout;
  co.rate_floor = o.rate_floor;
  co.follow_redirects = false;  // followed here, so every hop is checked for https
  co.ca_file = o.ca_file;
  co.pool_size = 0;
  http::Client client(co);
  std::string at = link;
  for (int hop = 0;; ++hop) {
    http::Request req;
    req.url = at;
    auto opened = client.open(std::move(req));
    if (!opened) return fail("fetch failed: " + describe(opened.error()));
    auto& stream = *opened;
    int status = stream.head().status;
    if (status >= 300 && status < 400 && stream.head().header("Location")) {
      if (hop >= kMaxDownloadRedirects) return fail(std::string("fetch failed: too many redirects"));
      // A relative Location is resolved against the address that sent it.
      const std::string_view location = *stream.head().header("Location");
      auto base = url::parse(at);
      if (!base || location.empty()) return fail(std::string(kHttpsOnlyText));
      auto next = url::parse(location, *base);
      if (!next || !https_url(next->href())) return fail(std::string(kHttpsOnlyText));
      at = next->href();
      continue;
    }
    if (status >= 400) return fail(fmt::format("fetch failed: HTTP status {}", status));
    // A declared length only sizes the buffer; what counts is what arrives.
    const std::size_t limit = o.cap + 1;
    std::size_t initial = 65'536;
    if (auto declared = stream.head().header("Content-Length")) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), n);
      if (ec == std::errc() && p == declared->data() + declared->size())
        initial = static_cast<std::size_t>(std::clamp<std::uint64_t>(n + 1, initial, limit));
    }
    std::string body;
    body.resize(initial);
    std::size_t have = 0;
    while (have < limit) {
      if (body.size() == have) body.resize(std::min<std::size_t>(limit, body.size() * 2));
      auto n = stream.read(std::span<char>(body.data() + have, std::min(body.size(), limit) - have));
      if (!n) return fail("read body: " + describe(n.error()));
      if (*n == 0) break;
      have += *n;
    }
    body.resize(have);
    return body;
  }
}

// The id becomes a folder name below the staging directory, so it must be a single path component.
// Separators, a leading dot and ".." anywhere are refused: "a..b" fails although it would name an
// ordinary folder.
bool safe_bundle_id(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find("..") == std::string_view::npos && !id.starts_with('.');
}

// Removes the id's deploy folders that nothing queued or being installed
// uses; the caller holds the in-flight lock.
std::error_code clear_unused(ws_detail::Shared& s, const fs::path& id_dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(id_dir, ec))) return {};
  // symlink_status looks at the entry itself, so a link in place of the folder counts as not a
  // directory; remove_all then deletes the link and not what it points to.
  if (!fs::is_directory(fs::symlink_status(id_dir, ec))) {
    fs::remove_all(id_dir, ec);
    return ec;
  }
  for (fs::directory_iterator it(id_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    // A folder is in use while its bundle waits in the queue or has been handed out for
    // installing. Both are checked, since a bundle moves from one to the other.
    bool used = s.queued_folders.contains(p);
    for (const auto& [id, h] : s.handed_out) used = used || h.folder == p;
    if (used) continue;
    std::error_code rm;
    fs::remove_all(p, rm);
    if (rm) return rm;
  }
  return ec;
}

}  // namespace

// Derives the AES key from the device's own key and the sender's ephemeral one: the Ed25519 seed
// gives an X25519 private key, the key agreement gives a shared secret, and HKDF turns that into
// 32 bytes. The sender must have used the same salt, info and additional data, or opening fails.
// The returned link is plain text that the caller has to wipe.
Result<std::string, std::string> decrypt_bundle_link(std::string_view encrypted_b64, std::string_view ephemeral_b64,
                                                     std::string_view nonce_b64,
                                                     std::span<const std::uint8_t, 16> additional_data,
                                                     std::span<const std::uint8_t> seed) {
  auto pair = crypto::ed25519_key_pair(seed);
  if (!pair) return fail("device link key: " + pair.error().message);
  Wiped wipe_pair{std::span<std::uint8_t>(pair->secret_key)};
  crypto::X25519Key link_private = crypto::x25519_private_key_from(*pair);
  Wiped wipe_private{std::span<std::uint8_t>(link_private)};
  auto link_public = crypto::x25519_public_key(link_private);
  if (!link_public) return fail("device link key: " + link_public.error().message);

  auto ephemeral = base64::decode(ephemeral_b64);
  if (!ephemeral) return fail("ephemeral_pubkey_b64 not base64: " + ephemeral.error().text());
  if (ephemeral->size() != 32) return fail(fmt::format("ephemeral_pubkey_b64 must be 32 bytes, got {}", ephemeral->size()));

  auto shared = crypto::x25519_shared_secret(link_private, *ephemeral);
  if (!shared) return fail(shared.error().message);
  Wiped wipe_shared{std::span<std::uint8_t>(*shared)};

  // The label, then the ephemeral public key, then the device's public key. The order is part of
  // the key derivation: the same parts in another order give another key.
  std::vector<std::uint8_t> info;
  info.reserve(80);
  auto label = crypto::bytes_of(kLinkLabel);
  info.insert(info.end(), label.begin(), label.end());
  info.insert(info.end(), ephemeral->begin(), ephemeral->end());
  info.insert(info.end(), link_public->begin(), link_public->end());
  auto key = crypto::hkdf_sha256(*shared, crypto::bytes_of(kLinkSalt), info, 32);
  if (!key) return fail("HKDF expand failed: " + key.error().message);
  Wiped wipe_key{std::span<std::uint8_t>(*key)};

  auto nonce = base64::decode(nonce_b64);
  if (!nonce) return fail("nonce_b64 not base64: " + nonce.error().text());
  if (nonce->size() != 12) return fail(fmt::format("AES-GCM nonce must be 12 bytes, got {}", nonce->size()));
  auto sealed = base64::decode(encrypted_b64);
  if (!sealed) return fail("encrypted_b64 not base64: " + sealed.error().text());

  auto plain = crypto::aes256gcm_open(*key, *nonce, *sealed, additional_data);
  if (!plain)
    return fail("BUNDLE_DEPLOY frame decrypt failed (key/nonce/AAD mismatch or tamper): " + plain.error().message);
  std::string link(plain->begin(), plain->end());
  // The string above is a copy, so the decrypted buffer has to be cleared separately.
  wipe(*plain);
  if (!utf8::is_valid(link)) {
    wipe(link);
    return fail(std::string("decrypted bundle_link is not UTF-8: invalid UTF-8 sequence"));
  }
  return link;
}

// Checks the id before any request, and the size and hash before anything is written, so a refused
// download leaves the staging directory as it was. Once a folder number is taken, errors go
// through failed, which cleans up.
Result<void, std::string> handle_bundle_deploy(ws_detail::Shared& s, std::string_view bundle_id,
                                               const records::SignedEnvelope& envelope, const std::string& link,
                                               const DownloadOptions& options) {
  if (!safe_bundle_id(bundle_id)) return fail(fmt::format("rejected bundle_id (path traversal): {}", bundle_id));

  std::string body = QUELVO_TRY(download(link, options));
  if (body.size() > options.cap)
    return fail(fmt::format("bundle exceeds device cap ({} > {} bytes)", body.size(), options.cap));

  auto digest = crypto::sha256(crypto::bytes_of(body));
  std::string hash = "sha256:" + hex::encode(std::span<const std::uint8_t>(digest));
  // Compared as text, prefix included, so the envelope must use the same spelling as hex::encode.
  if (hash != envelope.payload_hash)
    return fail(fmt::format("payload_hash mismatch: envelope said {}, downloaded bytes hash to {}",
                            envelope.payload_hash, hash));

  // Each deploy gets a folder of its own, so a redeploy never changes what
  // an earlier, still queued or installing deploy of the same id points at.
  const fs::path id_dir = s.staging_dir / std::string(bundle_id);
  fs::path folder;
  {
    std::lock_guard lock(s.in_flight_mu);
    if (auto ec = clear_unused(s, id_dir)) return fail("clear stale staging: " + ec.message());
    // The number is taken under the lock, so two deploys running at once do not get the same
    // folder.
    folder = id_dir / std::to_string(s.next_deploy++);
  }
  // A deploy that fails from here on takes its own folder with it before
  // it reports, so repeated bad deploys cannot fill the disk.
  auto failed = [&](std::string text) -> Result<void, std::string> {
    std::error_code rm;
    fs::remove_all(folder, rm);
    if (rm)
      log::warn("asset_sync", "ws source: could not remove the failed deploy's staging folder {}: {}", folder.native(),
                rm.message());
    fs::remove(id_dir, rm);  // only when nothing else of this id is staged
    return fail(std::move(text));
  };
  std::error_code ec;
  // create_directories accepts a folder that already exists, so leftovers under this number must
  // go first or old files would mix with the new bundle.
  fs::remove_all(folder, ec);
  if (ec) return failed("clear stale staging: " + ec.message());
  fs::create_directories(folder / "content", ec);
  if (ec) return failed(quelvo::fs::with_disk_full("mkdir staging: " + ec.message(), ec.value()));

  // Flushed, so a write the file system only refuses later is seen here, with its own cause.
  if (auto written = quelvo::fs::write_synced(folder / "envelope.json", records::write_signed_envelope(envelope, 2));
      !written) {
    // With an error number the system's own message is used, otherwise the writer's text. The
    // number is also passed to with_disk_full.
    const int err = written.error().os_error;
    std::string cause = err != 0 ? std::error_code(err, std::generic_category()).message() : written.error().message;
    return failed(quelvo::fs::with_disk_full("write envelope: " + std::move(cause), err));
  }

  if (auto unpacked = extract_bundle_zip(body, folder / "content"); !unpacked)
    return failed("unzip: " + unpacked.error());

  StagedBundle staged{envelope, folder / "content", std::string(bundle_id), hash, std::nullopt};
  {
    std::lock_guard lock(s.in_flight_mu);
    // in_flight is keyed by id, so a later deploy of the same id replaces this entry.
    // queued_folders is keyed by folder and keeps the earlier one protected. Both are set before
    // the push, because once queued the bundle may be taken at any moment.
    s.in_flight[std::string(bundle_id)] = ws_detail::InFlight{envelope.nonce, folder};
    s.queued_folders.insert(folder);
  }
  if (!s.bundles.push(ws_detail::QueuedBundle{std::move(staged), envelope.nonce, folder})) {
    std::lock_guard lock(s.in_flight_mu);
    // Nobody will take this bundle, so its folder must stop counting as queued, or clear_unused
    // would go on keeping it.
    if (auto it = s.queued_folders.find(folder); it != s.queued_folders.end()) s.queued_folders.erase(it);
    return failed(std::string("forward bundle: receiving side is gone"));
  }
  return {};
}

// Errors up to the opened link carry the prefix "decrypt: "; those from handle_bundle_deploy are
// passed on unchanged.
Result<void, std::string> run_intake(ws_detail::Shared& s, const ws_frames::inbound::Deploy& frame,
                                     std::string_view device_signing_key_b64, const DownloadOptions& options) {
  auto key = load_device_signing_key(device_signing_key_b64);
  if (!key) return fail("decrypt: signing key: " + key.error());
  Wiped wipe_key{std::span<std::uint8_t>(key->secret_key)};
  // The 16 bytes of the UUID are the additional data of the encryption, which ties the link to its
  // bundle: the same ciphertext under another bundle_id does not open.
  auto aad = uuid::parse_uuid(frame.bundle_id);
  if (!aad) return fail("decrypt: bundle_id is not a UUID: " + aad.error());
  // The first 32 bytes of the secret key are passed as the seed from which decrypt_bundle_link
  // rebuilds the key pair.
  auto link = decrypt_bundle_link(frame.encrypted_bundle_link_b64, frame.ephemeral_pubkey_b64,
                                  frame.encryption_nonce_b64, *aad,
                                  std::span<const std::uint8_t>(key->secret_key.data(), 32));
  if (!link) return fail("decrypt: " + link.error());
  auto done = handle_bundle_deploy(s, frame.bundle_id, frame.envelope, *link, options);
  // The result is held in done so that the link is cleared after success and failure alike.
  wipe(*link);
  return done;
}

}  // namespace quelvo::asset_sync::ws_intake
