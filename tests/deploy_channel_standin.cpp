// The deployment backend's deploy channel as a program of its own, on
// 127.0.0.1: it answers the node's upgrade at /node/ws, checks its
// challenge answer, deploys one bundle (the folder given, zipped, signed with
// the seed given, served over https by itself) and prints what the node
// sends back, one "frame <json>" line each.
//
//   quelvo_deploy_channel_standin --device-key-hex=<64 hex> --device-id=<uuid>
//       --bundle-dir=<folder> --seed-hex=<64 hex> --ca-out=<file>
//       [--bundle-id=<uuid>] [--redeploy] [--archive=<zip file>]
//
// --archive serves that ZIP file as it is instead of zipping the folder.
// The first lines are "download <https url>" and "ready <ws url>". With --redeploy the same deploy (same
// envelope) goes out again after the first BUNDLE_INSTALLED. It ends when
// its standard input closes.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "quelvo/base/base64.h"
#include "quelvo/base/clock.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/json.h"
#include "quelvo/testing/deploy_channel.h"
#include "quelvo/testing/envelope_signer.h"
#include "quelvo/testing/http_server.h"
#include "quelvo/testing/signed_bundle.h"
#include "quelvo/testing/zip_writer.h"

namespace fs = std::filesystem;
using namespace quelvo;

namespace {

int usage(const std::string& why) {
  std::cerr << "quelvo_deploy_channel_standin: " << why << "\n";
  return 2;
}

std::string zip_folder(const fs::path& dir) {
  testing::ZipWriter zip;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::ranges::sort(files);
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    zip.add(fs::relative(f, dir).generic_string(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return zip.finish();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!a.starts_with("--")) return usage("unexpected argument " + a);
    auto eq = a.find('=');
    opt[a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)] =
        eq == std::string::npos ? "1" : a.substr(eq + 1);
  }
  if (opt.contains("archive")) opt.emplace("bundle-dir", "");
  for (const char* need : {"device-key-hex", "device-id", "bundle-dir", "seed-hex", "ca-out"})
    if (!opt.contains(need)) return usage(std::string("--") + need + " is required");
  auto device_key = hex::decode(opt["device-key-hex"], 32);
  auto seed_bytes = hex::decode(opt["seed-hex"], 32);
  if (!device_key || !seed_bytes) return usage("keys are 64 hex digits");
  std::array<std::uint8_t, 32> seed{};
  std::copy(seed_bytes->begin(), seed_bytes->end(), seed.begin());
  const std::string bundle_id = opt.contains("bundle-id") ? opt["bundle-id"] : opt["device-id"];

  std::string archive;
  if (opt.contains("archive")) {
    std::ifstream in(opt["archive"], std::ios::binary);
    if (!in) return usage("cannot read " + opt["archive"]);
    archive.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    archive = zip_folder(opt["bundle-dir"]);
  }
  auto downloads = testing::HttpServer::start_tls({"localhost"}, [archive](const testing::RecordedRequest& r) {
    if (r.target != "/bundle.zip") return testing::Reply{404};
    return testing::Reply{200, {}, {}, archive};
  });
  if (!downloads) return usage(downloads.error());
  std::ofstream(opt["ca-out"]) << (*downloads)->certificate_pem();

  auto signer = testing::EnvelopeSigner::from_seed(seed);
  testing::EnvelopeFields f;
  f.issued_at = system_clock().now() - std::chrono::minutes(1);
  f.expires_at = system_clock().now() + std::chrono::hours(1);
  f.nonce = "deploy-" + std::to_string(::getpid()) + "-" + std::to_string(system_clock().unix_ms());
  auto digest = crypto::sha256(crypto::bytes_of(archive));
  f.payload_hash = "sha256:" + hex::encode(std::span<const std::uint8_t>(digest));
  testing::BundleFiles files;
  files.bundle_id = bundle_id;
  f.capabilities = testing::bundle_capabilities(files);
  const std::string envelope = signer.envelope_json(f);

  auto channel = testing::DeployChannel::start(*device_key, opt["device-id"]);
  if (!channel) return usage(channel.error());
  auto link = (*channel)->encrypt_link(bundle_id, (*downloads)->url("/bundle.zip"));
  if (!link) return usage(link.error());
  const std::string deploy = testing::DeployChannel::deploy_frame(bundle_id, envelope, *link);
  const bool redeploy = opt.contains("redeploy");

  // Every connection: the challenge, the deploy (once per run), then reading.
  std::atomic<bool> deployed{false};
  for (int i = 0; i < 64; ++i) {
    (*channel)->enqueue({101, {}, [&](testing::ChannelPeer& p) {
                           if (!p.challenge(32)) return;
                           if (!deployed.exchange(true)) p.send_text(deploy);
                           bool again = redeploy;
                           int quiet = 0;
                           for (;;) {
                             auto t = p.next_text(std::chrono::milliseconds(200));
                             if (!t) {
                               // A heartbeat after 30 s of quiet, as the backend does.
                               if (++quiet < 150) continue;
                               quiet = 0;
                               if (p.send_text(R"({"type":"HEARTBEAT"})")) continue;
                               return;
                             }
                             quiet = 0;
                             if (again && t->find(R"("type":"BUNDLE_INSTALLED")") != std::string::npos) {
                               again = false;
                               p.send_text(deploy);
                             }
                           }
                         }});
  }

  std::cout << "download " << (*downloads)->url("/bundle.zip") << "\n";
  std::cout << "ready " << (*channel)->ws_url() << "\n" << std::flush;
  std::size_t printed = 0;
  for (;;) {
    auto frames = (*channel)->wait_for_frames(printed + 1, std::chrono::milliseconds(100));
    for (; printed < frames.size(); ++printed) std::cout << "frame " << frames[printed].text << "\n" << std::flush;
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char c;
      if (::read(0, &c, 1) <= 0) break;
    }
  }
  return 0;
}
