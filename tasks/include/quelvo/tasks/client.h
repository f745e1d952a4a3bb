#pragma once
// The jobs-server client: one value per short sequence of calls, holding the
// base URL, the session token, what the application announces and its own
// HTTP agent. It never retries, caches or follows a redirect; every reply
// becomes a result or a TasksError.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/http.h"
#include "quelvo/base/json.h"
#include "quelvo/tasks/error.h"
#include "quelvo/tasks/submit_body.h"

namespace quelvo::tasks {

inline constexpr std::string_view kTasksUserAgent = "quelvo-tasks/0.1.0";
// The task kinds this client can do, sent with every request.
inline constexpr std::string_view kTaskKindsHeader =
    "social_profile_links, social_post_screenshot, social_post_comments, social_answer";
inline constexpr std::uint64_t kMaxReplyBytes = 10u << 20;

struct AppInfo {
  std::string app_version;
  std::string platform;  // "linux" on this platform
};

enum class Presence : std::uint8_t { screen = 0, app = 1, background = 2 };
std::string_view presence_text(Presence p);

// 36 bytes, "-" at the 9th, 14th, 19th and 24th, hex digits of either case elsewhere.
bool is_uuid(std::string_view text);

struct PushRegistration {
  std::string platform;
  std::string token;
  std::string device_id;
  std::optional<std::string> environment;
  std::optional<std::string> sound;
};

// The agent's limits; tests shorten them.
struct ClientTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds request{30'000};
  std::chrono::milliseconds push_delete{5'000};
};

// How the agent reaches the server: the system's trust store and DNS unless
// a test stand-in's certificate and loopback host names are given.
struct ClientTransport {
  std::string ca_file;
  std::vector<std::string> loopback_hosts;
};

class TasksClient {
 public:
  // Trims and checks the base URL, the token and the announced identity; the
  // first failing check is answered (NOT_CONFIGURED, UNAUTHENTICATED or BAD_ARGUMENT).
  static TasksResult<TasksClient> create(std::string_view base_url, std::string_view token, const AppInfo& app,
                                         ClientTimeouts timeouts = {}, const ClientTransport& transport = {});

  const std::string& base_url() const { return base_url_; }
  const std::string& bearer() const { return bearer_; }
  Presence presence() const { return presence_; }
  void set_presence(Presence p) { presence_ = p; }

  // GET /v1/tasks with "X-Tasks-Refresh: manual" (the person pulled) or without.
  TasksResult<json::Value> tasks_list() const;
  TasksResult<json::Value> tasks_list_background() const;
  TasksResult<json::Value> task_platforms_set(const std::vector<std::string>& platform_ids) const;
  TasksResult<json::Value> task_accept(std::string_view assignment_id) const;
  TasksResult<> task_release(std::string_view assignment_id) const;
  TasksResult<json::Value> task_submit_post(std::string_view assignment_id, const SubmitBody& body) const;
  TasksResult<> push_token_register(const PushRegistration& registration) const;
  TasksResult<> push_token_delete(std::string_view device_id) const;

  // The common headers in their fixed order (and the manual-refresh one when asked).
  http::Headers request_headers(bool manual_refresh = false) const;

 private:
  TasksClient() = default;
  struct Outcome {
    int status = 0;
    std::string body;
  };
  TasksResult<Outcome> send(std::string method, std::string path, std::optional<std::string> json_body,
                            bool empty_body, bool manual_refresh, std::chrono::milliseconds timeout) const;
  TasksResult<json::Value> send_json(std::string method, std::string path, std::optional<std::string> json_body,
                                     bool empty_body, bool manual_refresh = false) const;

  std::string base_url_;
  std::string bearer_;
  std::string app_version_;
  std::string platform_;
  ClientTimeouts timeouts_;
  http::Client agent_;
  Presence presence_ = Presence::background;
};

// The error of a reply outside 2xx: the server's envelope
// {"error":{"code","message","links_rejected"}} when it has a non-empty code,
// else "HTTP_<status>".
TasksError tasks_error_from_body(int status, std::string_view body);

// The seven controls a harness's mock jobs server takes.
bool is_mock_control(std::string_view name);

// POSTs {"token": token, ...body without "tag" and "token"} (keys sorted) to
// base + "/_mock/" + control with its own agent and no common headers.
TasksResult<json::Value> mock_control_post(std::string_view base_url, std::string_view token,
                                           std::string_view control, const json::Value& body,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace quelvo::tasks
