// configure_backend on a full disk, against the deploy channel's stand-in:
// the application's folders lie on a small file system of the test's own,
// the channel is the real one that the application wires up. An address
// that cannot be saved is dialled all the same, and the page's reload (a
// second configuration) leaves the channel live again.
#include <quelvo/base/atomic_file.h>
#include <quelvo/base/base64.h>
#include <quelvo/base/crypto.h>
#include <quelvo/testing/deploy_channel.h>
#include <quelvo/testing/small_tmpfs.h>

#include "commands/asset_sync/sched_test_app.h"
#include "commands/backend_config.h"
#include "commands/scheduling_assembly.h"
#include "lib/shell_state.h"

namespace quelvo::app::testing_support {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDeviceId = "0b8d2a5e-0000-4000-8000-000000000001";

std::array<std::uint8_t, 32> seed() {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return s;
}

class BackendOnAFullDisk : public SchedAppTest {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under scripts/headless";
    (void)shell();  // the shared shell's folder stays off the small disk
    disk_ = std::make_unique<quelvo::testing::SmallTmpfs>(16u << 20);
    if (!disk_->ok()) GTEST_SKIP() << "no small file system: " << disk_->why_not();
    {
      // The test's folders (the data folder among them) on the small disk.
      quelvo::testing::ScopedTmpdir on_the_disk(disk_->path());
      SchedAppTest::SetUp();
    }
    if (IsSkipped() || HasFatalFailure()) return;

    const auto s = seed();
    auto keys = crypto::ed25519_key_pair(s);
    ASSERT_TRUE(keys);
    channel_ = quelvo::testing::DeployChannel::start({keys->public_key.begin(), keys->public_key.end()}, kDeviceId)
                   .value();
    commands::connect_scheduling(app());
    auto& links = app().backend;
    links.register_device = [](App&, const std::string&) -> Result<records::DeviceRegistration, std::string> {
      return fail(std::string("no registration in this test"));
    };
    links.device_signing_key_load = [](App&) -> Result<core::DeviceIdentity, std::string> {
      const auto bytes = seed();
      return core::DeviceIdentity{kDeviceId, base64::encode(std::span<const std::uint8_t>(bytes)), ""};
    };
    state::set_user_bearer("person-1");
    commands::bind_backend_config(*dispatcher_);
  }
  void TearDown() override {
    if (disk_ && disk_->ok() && app_) {
      std::error_code ec;
      fsys::remove(disk_->path() / "filler", ec);
      (void)commands::configure_backend(app(), "");  // stops the channel
    }
    state::clear_user_bearer();
    SchedAppTest::TearDown();
    channel_.reset();
    disk_.reset();
  }

  std::string address(const char* host) const { return fmt::format("http://{}:{}", host, channel_->port()); }
  // The host and the bearer of the channel's newest handshake.
  std::pair<std::string, std::string> last_dial() const {
    const auto ups = channel_->upgrades();
    const auto& h = ups.back().headers;
    return {std::string(http::find_header(h, "Host").value_or("")),
            std::string(http::find_header(h, "Authorization").value_or(""))};
  }
  std::string on_localhost() const { return "localhost:" + std::to_string(channel_->port()); }
  bool up() { return commands::ws_source_is_up(app()); }
  std::string stored_address() {
    auto t = fs::read_file(data_ / "backend_url.txt");
    return t ? *t : "<missing>";
  }

  std::unique_ptr<quelvo::testing::SmallTmpfs> disk_;
  std::unique_ptr<quelvo::testing::DeployChannel> channel_;
};

TEST_F(BackendOnAFullDisk, AnAddressThatCannotBeSavedIsDialledAllTheSame) {
  ASSERT_TRUE(commands::configure_backend(app(), address("127.0.0.1")));
  ASSERT_TRUE(channel_->wait_for_verified(1, 20s)) << "no channel while there was room";
  EXPECT_EQ(stored_address(), address("127.0.0.1"));

  disk_->fill();
  // A new address, as the page sends it: not saved, dialled.
  const std::string not_saved = "error: the address was not saved: the disk is full";
  const std::string args = R"({"url":")" + address("localhost") + R"("})";
  const auto from = mark();
  EXPECT_EQ(call_text("asset_set_backend_url", args), not_saved);
  EXPECT_TRUE(channel_->wait_for_verified(2, 20s)) << "the channel stopped and was not dialled again";
  EXPECT_TRUE(up());
  EXPECT_EQ(http::find_header(channel_->upgrades().back().headers, "Host").value_or(""),
            "localhost:" + std::to_string(channel_->port()))
      << "the address in memory is the one dialled";
  EXPECT_EQ(stored_address(), address("127.0.0.1")) << "the file keeps what it held";
  bool logged = false;
  for (const auto& line : lines_since(from))
    logged |= line.find("the address was not saved: the disk is full") != std::string::npos;
  EXPECT_TRUE(logged) << "no log line says the address was not saved";

  // A new bearer re-dials the address in use, not the file's.
  state::set_user_bearer("person-2");
  commands::auth_token_ws_reconfigure(app());
  EXPECT_TRUE(channel_->wait_for_verified(3, 20s)) << "no channel after the new bearer";
  EXPECT_TRUE(up());
  EXPECT_EQ(last_dial(), std::pair(on_localhost(), std::string("Bearer person-2")));

  // The page's reload asks again, on the same full disk: live again.
  EXPECT_EQ(call_text("asset_set_backend_url", args), not_saved);
  EXPECT_TRUE(channel_->wait_for_verified(4, 20s)) << "no channel after the reload";
  EXPECT_TRUE(up());

  // Room again: the next configuration saves the address.
  fsys::remove(disk_->path() / "filler");
  EXPECT_EQ(call_text("asset_set_backend_url", args), "null");
  EXPECT_TRUE(channel_->wait_for_verified(5, 20s));
  EXPECT_EQ(stored_address(), address("localhost"));
}

// A stop on a full disk: the channel stops, the saved address stays as it
// was (never neither file, which would dial the built-in address at the next
// start), and the answer says so. With room again the stop is kept.
TEST_F(BackendOnAFullDisk, AStopThatCannotBeSavedKeepsTheAddressAndSaysSo) {
  ASSERT_TRUE(commands::configure_backend(app(), address("127.0.0.1")));
  ASSERT_TRUE(channel_->wait_for_verified(1, 20s)) << "no channel while there was room";
  const auto next_start = [&] {
    return commands::BackendAddress::read(data_ / "backend_url.txt")->to_use("https://built-in.test");
  };

  disk_->fill();
  EXPECT_EQ(call_text("asset_set_backend_url", R"({"url":""})"),
            "error: the stop was not saved: the disk is full; the next start dials " + address("127.0.0.1"));
  EXPECT_FALSE(up());
  EXPECT_EQ(stored_address(), address("127.0.0.1"));
  EXPECT_EQ(next_start(), address("127.0.0.1"));

  fsys::remove(disk_->path() / "filler");
  EXPECT_EQ(call_text("asset_set_backend_url", R"({"url":""})"), "null");
  EXPECT_EQ(stored_address(), "<missing>");
  EXPECT_EQ(next_start(), std::nullopt);
}

// The first address ever set, on a full disk: there is no file at all, and
// a new bearer still re-dials it.
TEST_F(BackendOnAFullDisk, ANewBearerReDialsAnAddressThatWasNeverSaved) {
  disk_->fill();
  ASSERT_EQ(stored_address(), "<missing>");
  EXPECT_EQ(call_text("asset_set_backend_url", R"({"url":")" + address("localhost") + R"("})"),
            "error: the address was not saved: the disk is full");
  ASSERT_TRUE(channel_->wait_for_verified(1, 20s)) << "no channel on the full disk";
  EXPECT_EQ(last_dial(), std::pair(on_localhost(), std::string("Bearer person-1")));

  state::set_user_bearer("person-2");
  commands::auth_token_ws_reconfigure(app());
  EXPECT_TRUE(channel_->wait_for_verified(2, 20s)) << "the channel kept the stale bearer";
  EXPECT_TRUE(up());
  EXPECT_EQ(last_dial(), std::pair(on_localhost(), std::string("Bearer person-2")));
  EXPECT_EQ(stored_address(), "<missing>");
}

}  // namespace
}  // namespace quelvo::app::testing_support
