/*
 * Fetches an epoch from the task broker over HTTP and registers that fetch as a command, whose
 * handler reads baseUrl and token from the arguments. A transport error leads to a sleep and
 * another attempt, while a status outside 200 to 299 or an unparsable body ends the call at once
 * with an error text.
 */
#include "commands/epoch.h"

#include <fmt/format.h>

#include <chrono>

#include "commands/dispatcher.h"
#include "core/task_broker.h"
#include "lib/app.h"

namespace quelvo::app::commands {

namespace {

constexpr int kAttempts = 3;

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// 150 ms after the first attempt, 300 ms after the second, plus the wall
// clock's sub-second nanoseconds modulo that base, in milliseconds.
std::chrono::milliseconds backoff(const Clock& clock, int attempt) {
  // attempt must be at least 1, because a negative shift is undefined.
  const std::int64_t base = 150LL << (attempt - 1);
  const auto since_epoch = clock.now().time_since_epoch();
  // A time before 1970 would give a negative remainder and shorten the wait, so it counts as 0.
  const std::int64_t sub_ns =
      since_epoch.count() < 0 ? 0 : (since_epoch % std::chrono::seconds(1)).count();
  // With base 150 and 250,000,100 ns the remainder is 50, so the wait is 200 ms; it stays below
  // twice the base.
  return std::chrono::milliseconds(base + sub_ns % base);
}

}  // namespace

Result<json::Value, std::string> epoch_fetch(Clock& clock, const http::Client& client, const std::string& base_url,
                                             const std::string& token) {
  const std::string url = without_trailing_slashes(base_url) + "/v1/me/epoch";
  std::string last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + token}};
    auto answer = client.send(std::move(request));
    if (!answer) {
      last_error = "transport: " + answer.error().message;
      // No sleep follows the last attempt, as nothing is left to wait for.
      if (attempt < kAttempts) clock.sleep_for(backoff(clock, attempt));
      continue;
    }
    if (answer->status < 200 || answer->status > 299) return fail(fmt::format("HTTP {}", answer->status));
    auto value = json::parse(answer->body);
    if (!value) return fail("body: " + value.error().text());
    return std::move(*value);
  }
  return fail(fmt::format("{} (after {} attempts)", last_error, kAttempts));
}

void bind_epoch(Dispatcher& d) {
  (void)d.bind("epoch_fetch", [](const CommandContext& c, const Args& a) -> shell::Answer {
    auto r = epoch_fetch(*c.app->clock, core::task_broker_client(), a.text("baseUrl"), a.text("token"));
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_json(std::move(*r));
  });
}

}  // namespace quelvo::app::commands
