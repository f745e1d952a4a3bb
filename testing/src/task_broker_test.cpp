/*
 * Checks over real HTTP that a queued reply is used once, that the default answer follows, and
 * that requests are recorded by path.
 */
#include "quelvo/testing/task_broker.h"

#include <gtest/gtest.h>

#include "quelvo/base/http.h"

namespace quelvo::testing {
namespace {

TEST(TaskBroker, AnswersQueuedRepliesPerPathAndRecordsEveryRequest) {
  auto broker = TaskBroker::start();
  ASSERT_TRUE(broker) << broker.error();
  Reply refused;
  refused.status = 500;
  (*broker)->enqueue("/v1/me/stop", refused);
  http::Client client;
  http::Request stop{"POST", (*broker)->base_url() + "/v1/me/stop", {{"Authorization", "Bearer t"}}, std::string("{}")};
  auto first = client.send(stop);
  // The first send spent the queued 500, so the same request now gets the default reply.
  auto second = client.send(stop);
  auto epoch = client.send(http::Request{"GET", (*broker)->base_url() + "/v1/me/epoch?x=1"});
  ASSERT_TRUE(first && second && epoch);
  EXPECT_EQ(first->status, 500);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(epoch->body, "{}");
  // The epoch request is left out here but counts in the total of 3.
  auto stops = (*broker)->requests("/v1/me/stop");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].header("authorization"), "Bearer t");
  EXPECT_EQ((*broker)->requests().size(), 3u);
}

}  // namespace
}  // namespace quelvo::testing
