// event_stream_feed with classification against a line splitter that only
// finds line ends with memchr: the ratio is the splitter's time over ours,
// so 1 means as fast as the bare split; below 0.5 the parser costs too much
// (quadratic buffering would show at 1-byte chunks).
//
// Each side runs for a short while untimed first, both in turns (this
// machine runs slower for its first tens of milliseconds of work, and a
// figure taken then is the warm-up's, not the code's); then the two are timed
// in turns, many times, and each side's best run counts.

#include <quelvo/bench/result.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/fenrow/policy.h"

namespace fenrow = quelvo::app::core::fenrow;
using Clock = std::chrono::steady_clock;

namespace {

std::string recorded_stream() {
  std::string s = "\xEF\xBB\xBF" "event: hello\r\ndata: {}\r\n\r\n";
  for (int i = 0; i < 20000; ++i) {
    s += ": ping\n";
    s += "event: message\ndata: {\"e\":\"lease\",\"w\":\"w-1\",\"n\":\"w-" + std::to_string(i % 7) + "\"}\n\n";
    s += "data: {\"e\":\"posture\",\"w\":\"w-1\"}\r\n\r\n";
    if (i % 100 == 0) s += "event: resync\r\n\r\n";
  }
  return s;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr auto kWarmUp = std::chrono::milliseconds(300);
constexpr auto kTimed = std::chrono::milliseconds(1000);
constexpr int kMinRuns = 30;

template <class F>
double once(F& f) {
  const auto t0 = Clock::now();
  f();
  return seconds(Clock::now() - t0);
}

struct Bests {
  double ref = 1e300, ours = 1e300;
  int runs = 0;
};

// The reference and ours in turns: untimed for kWarmUp, then timed until
// each has run kMinRuns times and kTimed has passed.
template <class R, class O>
Bests interleaved(R ref, O ours) {
  const auto warm_until = Clock::now() + kWarmUp;
  while (Clock::now() < warm_until) {
    ref();
    ours();
  }
  Bests b;
  const auto until = Clock::now() + kTimed;
  while (b.runs < kMinRuns || Clock::now() < until) {
    // Who goes first changes every turn: neither side always follows the other.
    if (b.runs % 2 == 0) {
      b.ref = std::min(b.ref, once(ref));
      b.ours = std::min(b.ours, once(ours));
    } else {
      b.ours = std::min(b.ours, once(ours));
      b.ref = std::min(b.ref, once(ref));
    }
    ++b.runs;
  }
  return b;
}

std::size_t split_lines(std::string_view stream, std::size_t chunk) {
  std::string line;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    std::string_view c = stream.substr(at, chunk);
    while (!c.empty()) {
      const void* nl = std::memchr(c.data(), '\n', c.size());
      const std::size_t n = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - c.data()) : c.size();
      line.append(c.data(), n);
      c.remove_prefix(n);
      if (!nl) break;
      c.remove_prefix(1);
      ++lines;
      line.clear();
    }
  }
  return lines;
}

std::size_t parse_and_classify(std::string_view stream, std::size_t chunk) {
  fenrow::EventStreamParser parser;
  std::size_t read_now = 0;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    auto events = parser.feed(stream.substr(at, chunk));
    if (!events) quelvo::bench::reference_failed("the recorded stream broke the parser");
    for (const auto& ev : *events)
      read_now += fenrow::classify_signal_event(ev, "w-1") == fenrow::EventClass::ReadNow;
  }
  return read_now;
}

}  // namespace

int main() {
  const std::string stream = recorded_stream();
  for (std::size_t chunk : {std::size_t{16384}, std::size_t{1}}) {
    std::size_t lines = 0, hits = 0;
    const Bests b = interleaved([&] { lines = split_lines(stream, chunk); },
                                [&] { hits = parse_and_classify(stream, chunk); });
    const double ref = b.ref, ours = b.ours;
    if (lines == 0 || ref <= 0) quelvo::bench::reference_failed("the splitter found no lines");
    std::printf("chunk %zu: splitter %.4f s (%zu lines), reader with classification %.4f s (%zu reads)"
                ", best of %d in turns after %lld ms of both untimed\n",
                chunk, ref, lines, ours, hits, b.runs, static_cast<long long>(kWarmUp.count()));
    quelvo::bench::print_result("signal stream reader, " + std::to_string(chunk) + "-byte chunks",
                                "memchr line splitter", ref / ours, ">= 0.5");
  }
  return 0;
}
