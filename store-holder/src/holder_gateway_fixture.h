#pragma once
// The fixture of the op tests that move units: a holder on a temporary store
// with a manual clock and a kept log, the stand-in gateway (token "tok"), and
// transfer settings whose waits return at once. The policy is the test's.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "quelvo/base/clock.h"
#include "quelvo/store_holder/gateway.h"
#include "quelvo/store_holder/holder.h"
#include "quelvo/testing/storage_gateway.h"
#include "test_support.h"

namespace quelvo::store_holder::testing {

class HolderWithGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gw = ::quelvo::testing::StorageGateway::start("tok");
    ASSERT_TRUE(gw.has_value()) << gw.error();
    gw_ = std::move(*gw);
    Config c = store_holder_config_new(dir_.path() / "store");
    c.log = log_;
    c.clock = &clock_;
    auto h = Holder::open(std::move(c));
    ASSERT_TRUE(h.has_value()) << h.error().message;
    holder_ = std::move(*h);
    settings_.sleep = [](std::chrono::nanoseconds) {};
  }

  TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  std::unique_ptr<::quelvo::testing::StorageGateway> gw_;
  std::unique_ptr<Holder> holder_;
  TransferSettings settings_;
};

}  // namespace quelvo::store_holder::testing
