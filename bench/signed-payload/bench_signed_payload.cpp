// quelvo-bench-signed-payload [seconds-per-run] [work-folder]
//
// Four kinds of run per thread count, each for a fixed time, best of three:
//   bare verify      crypto_sign_verify_detached on the envelope's signed text
//   checks alone     every check of the verifier, no nonce recorded
//   bare + insert    the bare verify, then the same row inserted by hand into a
//                    file database (autocommit, so every insert is a disk sync)
//   verify + file    the verifier on a replay log in a file database
// Ratios: checks alone / bare verify, verify + file / bare + insert.
#include <fmt/format.h>
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quelvo/base/json.h"
#include "quelvo/bench/result.h"
#include "quelvo/signed_payload/verify.h"
#include "quelvo/testing/envelope_signer.h"

namespace {

using namespace quelvo;
using Clock = std::chrono::steady_clock;

struct Sample {
  records::SignedEnvelope envelope;
  std::string message;
  std::vector<std::uint8_t> signature;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// A realistic grant: an asset bundle with a script block.
json::Value grant() {
  auto v = json::parse(R"({"bundle_id":"node-manager","destination":"bundles/node-manager","version":"1.4.2",
    "bundle_size_max":52428800,"entry":"main.js","privileged":false,"auto_start":true,
    "script":{"runtime":{"max_runtime_seconds":3600,"max_memory_mb":512},
      "fs":{"allow_read":["/data"],"allow_write":["/data/out"]},
      "net":{"allow_outbound":["api.example.net","cdn.example.net"]},
      "llm":{"enabled":true,"generate":true,"allowed_models":["m1","m2"]},"pause":{"enabled":true}}})");
  if (!v) die("grant does not parse");
  return *v;
}

std::vector<Sample> make_samples(const testing::EnvelopeSigner& signer, const std::string& prefix, std::size_t n) {
  std::vector<Sample> out;
  out.reserve(n);
  const auto now = quelvo::system_clock().now();
  const json::Value caps = grant();
  for (std::size_t i = 0; i < n; ++i) {
    testing::EnvelopeFields f;
    f.kind = "asset_bundle";
    f.issued_at = now - std::chrono::minutes(1);
    f.expires_at = now + std::chrono::hours(24);
    f.nonce = fmt::format("{}{}", prefix, i);
    f.capabilities = caps;
    auto e = records::read_signed_envelope(signer.envelope_json(f));
    if (!e) die(fmt::format("envelope does not read: {}", e.error().text()));
    Sample s{*e, signed_payload::canonical_envelope_string(*e), {}};
    s.signature.resize(64);
    // The signature field is "ed25519:" and 88 base64 characters.
    std::size_t len = 0;
    if (sodium_base642bin(s.signature.data(), 64, e->signature.data() + 8, e->signature.size() - 8, nullptr, &len,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        len != 64) {
      die("signature does not decode");
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Runs `op(thread, i)` on `threads` threads for `seconds`; answers operations per second.
double run(int threads, double seconds, const std::function<void(int, std::size_t)>& op) {
  std::atomic<bool> stop{false};
  std::vector<std::size_t> counts(static_cast<std::size_t>(threads), 0);
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::size_t i = 0;
      while (!stop.load(std::memory_order_relaxed)) op(t, i++);
      counts[static_cast<std::size_t>(t)] = i;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t total = 0;
  for (auto c : counts) total += c;
  return static_cast<double>(total) / elapsed;
}

// A bare connection configured as the replay log configures its own.
struct BareDb {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  std::mutex mu;
  explicit BareDb(const std::string& path) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) die(fmt::format("open {}", path));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    if (auto r = signed_payload::create_replay_schema(db); !r) die(r.error());
    if (sqlite3_prepare_v2(db, "INSERT INTO replay_log (nonce, expires_at, inserted_at) VALUES (?1, ?2, ?3)", -1,
                           &insert, nullptr) != SQLITE_OK) {
      die("prepare");
    }
  }
  ~BareDb() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  void add(const Sample& s) {
    std::lock_guard lock(mu);
    sqlite3_bind_text64(insert, 1, s.envelope.nonce.data(), s.envelope.nonce.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_int64(insert, 2, s.envelope.expires_at.seconds);
    sqlite3_bind_int64(insert, 3, quelvo::system_clock().unix_seconds());
    if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::filesystem::path work =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "quelvo-bench-signed-payload";
  if (sodium_init() < 0) die("sodium_init");
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);

  const auto signer = testing::EnvelopeSigner::throwaway();
  const auto& key = signer.public_key();
  // Distinct nonces per thread, more than the file runs can use.
  constexpr std::size_t kPool = 1 << 12;
  constexpr int kMaxThreads = 4;
  std::vector<std::vector<Sample>> samples;
  std::fprintf(stderr, "signing %zu envelopes...\n", kPool * kMaxThreads);
  for (int t = 0; t < kMaxThreads; ++t) samples.push_back(make_samples(signer, fmt::format("t{}-", t), kPool));

  std::printf("envelope message %zu bytes; %.1f s per run\n", samples[0][0].message.size(), seconds);
  std::printf("%-8s %16s %16s %8s %16s %16s %8s\n", "threads", "bare verify/s", "checks/s", "ratio",
              "bare+insert/s", "verify+file/s", "ratio");
  // The machine may be busy with other work: runs alternate between the two
  // sides of each ratio and the best of each is kept.
  constexpr int kRounds = 3;
  for (int threads : {1, 4}) {
    auto bare_verify = [&](int t, std::size_t i) {
      const Sample& s = samples[static_cast<std::size_t>(t)][i % kPool];
      if (crypto_sign_verify_detached(s.signature.data(), reinterpret_cast<const unsigned char*>(s.message.data()),
                                      s.message.size(), key.data()) != 0) {
        bench::reference_failed("libsodium refused an envelope's signature");
      }
    };
    double bare = 0, checked = 0, bare_insert = 0, verified_file = 0;
    for (int round = 0; round < kRounds; ++round) {
      bare = std::max(bare, run(threads, seconds, bare_verify));
      checked = std::max(checked, run(threads, seconds, [&](int t, std::size_t i) {
        auto r = signed_payload::check_envelope(samples[static_cast<std::size_t>(t)][i % kPool].envelope, key);
        if (!r) die(fmt::format("check_envelope: {}", r.error().text()));
      }));

      // Fresh files each round, so every nonce is new.
      BareDb bare_db((work / fmt::format("bare-{}-{}.db", threads, round)).string());
      bare_insert = std::max(bare_insert, run(threads, seconds, [&](int t, std::size_t i) {
        bare_verify(t, i);
        bare_db.add(samples[static_cast<std::size_t>(t)][i % kPool]);
      }));
      auto file_log = signed_payload::open_replay_log_at(work / fmt::format("replay-{}-{}.db", threads, round)).value();
      verified_file = std::max(verified_file, run(threads, seconds, [&](int t, std::size_t i) {
        auto r = signed_payload::verify_envelope(samples[static_cast<std::size_t>(t)][i % kPool].envelope, key,
                                                 *file_log);
        if (!r) die(fmt::format("verify_envelope (file): {}", r.error().text()));
      }));
    }
    std::printf("%-8d %16.0f %16.0f %8.3f %16.0f %16.0f %8.3f\n", threads, bare, checked, checked / bare, bare_insert,
                verified_file, verified_file / bare_insert);
    const char* on = threads == 1 ? "1 thread" : "4 threads";
    bench::print_result(fmt::format("envelope checks, {}, {:.0f}/s", on, checked),
                        fmt::format("libsodium verify, {:.0f}/s", bare), checked / bare, ">= 0.90");
    bench::print_result(fmt::format("verify + replay log in a file, {}, {:.0f}/s", on, verified_file),
                        fmt::format("libsodium verify + SQLite insert, {:.0f}/s", bare_insert),
                        verified_file / bare_insert, ">= 0.90");
  }
  std::printf("goal: both ratios at least 0.900\n");
  std::filesystem::remove_all(work);
  return 0;
}
