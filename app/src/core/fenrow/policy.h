#pragma once
// The remote-signal channel's rules, without I/O: the environment switch,
// the ticket answer's checks, the event-stream parser, what an event means
// to this computer, the back-off after a stream ends and the reason line.

#include <quelvo/base/json.h>
#include <quelvo/base/result.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quelvo::app::core::fenrow {

inline constexpr std::string_view kTarget = "quelvo_app_ui_lib::core::fenrow";
inline constexpr std::string_view kPolicyTarget = "quelvo_app_ui_lib::core::fenrow::policy";
inline constexpr std::size_t kLineLimit = 16384;
inline constexpr std::size_t kDataLimit = 16384;

// True: the channel is off.
bool signal_env_switch(const char* value);

struct SignalTicket {
  std::string ticket;
  std::string url;
  std::int64_t exp = 0;
  friend bool operator==(const SignalTicket&, const SignalTicket&) = default;
};
struct NotFound {
  friend bool operator==(const NotFound&, const NotFound&) = default;
};
struct Invalid {
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
using TicketAnswer = std::variant<SignalTicket, NotFound, Invalid>;
TicketAnswer parse_signal_ticket(int status, const std::optional<json::Value>& body, std::string_view service_domain);

// Views, not copies: into the chunk just fed, or into the reader's own buffer
// (an event whose lines were gathered across chunks, joined or repaired).
// They hold until the next feed, and while the chunk itself lives.
struct StreamEvent {
  std::string_view type;
  std::string_view data;
  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

struct BrokenData {
  std::string what;
};

class EventStreamParser {
 public:
  // The events this chunk completes, in order; an error ends the stream.
  Result<std::span<const StreamEvent>, BrokenData> feed(std::string_view chunk);

 private:
  // Some bytes of the pending event: in the chunk being fed, or copied into
  // the parser's own text once they cannot stay there.
  struct Piece {
    const char* at = nullptr;  // in the chunk; nullptr: the parser's own copy
    std::size_t size = 0;
  };
  // An event's type or data that lies in buffer_: its view is set once the
  // chunk is done and buffer_ grows no more.
  struct InBuffer {
    std::size_t event;
    bool data;
    std::size_t offset;
    std::size_t size;
  };
  // Answers what broke the stream, or nullptr.
  const char* line_done(std::string_view line, bool in_chunk);
  void dispatch();
  void keep_pending();
  void mark_lines(std::string_view chunk);
  std::size_t take_line(std::string_view chunk, std::size_t at, std::size_t end, bool high, const char*& broken);

  // Only a line split across chunks is gathered here; whole lines are read in place.
  std::string line_;
  bool line_high_ = false;  // line_ has a byte from 0x80 up
  bool after_cr_ = false;
  bool started_ = false;
  // The pending event: its latest `event` value and its data lines joined with
  // line feeds, each a view into the chunk or held in the string beside it.
  Piece type_, data_;
  std::string type_text_, data_text_;
  std::size_t data_lines_ = 0;
  std::size_t data_size_ = 0;
  // This chunk's events, and the bytes of theirs that are not in the chunk.
  std::vector<StreamEvent> events_;
  std::vector<InBuffer> in_buffer_;
  // The chunk's line ends (LF, CR) and bytes from 0x80 up, one bit a byte.
  std::vector<std::uint64_t> ends_, highs_;
  bool any_high_ = false;
  std::string buffer_;
};

enum class EventClass : std::uint8_t { Hello = 0, Displaced = 1, ReadNow = 2, Ignore = 3 };
EventClass classify_signal_event(const StreamEvent& event, std::string_view worker_id);

enum class CloseKind : std::uint8_t { Silent = 0, BrokenData = 1, RenewTicket = 2, NobodyReacts = 3, Ended = 255 };

struct StreamOutcome {
  std::uint64_t age_s = 0;
  std::optional<std::chrono::seconds> retry_after;
  std::optional<int> status;
  bool hello = false;
  bool displaced = false;
  CloseKind kind = CloseKind::Ended;
};

struct BackoffState {
  std::uint32_t consecutive_401 = 0;
  std::uint32_t failures = 0;
  std::uint32_t network_failures = 0;
};

struct BackoffDecision {
  std::chrono::milliseconds delay{0};
  bool renew = false;
};
BackoffDecision signal_backoff(BackoffState& state, const StreamOutcome& outcome, double x);

// Writes the reason line; answers its text (empty for the renewal and the stand-down).
std::string signal_close_reason(const StreamOutcome& outcome, std::uint64_t delay_s);

// Retry-After as the channel reads it: printable ASCII and tabs, trimmed,
// whole seconds with at most a leading "+".
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value);
// The stream's content type is printable ASCII and tabs and contains "text/event-stream".
bool accepts_event_stream(std::string_view content_type);

}  // namespace quelvo::app::core::fenrow
