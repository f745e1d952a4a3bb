#pragma once
// Our small crash-reporting client: events as JSON to the configured
// collector, a report file written on a fatal signal or an uncaught exception
// and sent at the next start. Log lines never go to it.

#include <quelvo/base/result.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace quelvo::app::crash {

struct Endpoint {
  std::string url;  // where events are posted
  std::string key;  // the project key, sent with every event
};

// "https://<key>@<host>/<project>" → https://<host>/api/<project>/store/.
Result<Endpoint, std::string> parse_dsn(std::string_view dsn);

struct Settings {
  Endpoint endpoint;
  std::string release;
  double sample_rate = 1.0;
  std::filesystem::path report_dir;  // where fatal reports wait for the next start
};

// "409 Conflict"; "<unknown status code>" after the code when it has no phrase.
std::string status_text(std::uint16_t status);

struct Event {
  std::string level;  // "fatal", "error", "warning", "info"
  std::string message;
  std::map<std::string, std::string> tags;
  std::map<std::string, std::string> extras;
};
// The event as the collector takes it, with the release and the scope's tags.
std::string event_json(const Event& e, std::string_view release, const std::map<std::string, std::string>& scope_tags);

// Sends every report left in `dir`; a sent report is deleted, one the
// collector did not take stays for the next start. Answers how many were sent.
std::size_t send_pending(const std::filesystem::path& dir, const Endpoint& endpoint);

// Starts the client once: installs the fatal handlers and sends what an
// earlier run left, on a thread of its own. Later calls change nothing.
void init(Settings settings);
bool active();

// Sets a tag on the process-wide scope (the fatal report carries it too).
void set_tag(std::string key, std::string value);
void tag_build_commit(std::string_view commit);

// Sends one event in the background; nothing happens while the client is not active.
void capture(Event event);

// A device registration that failed with `status`.
void report_register_failure(std::uint16_t status, std::string_view body);

}  // namespace quelvo::app::crash
