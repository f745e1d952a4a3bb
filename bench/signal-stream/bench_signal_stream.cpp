// event_stream_feed with classification against a line splitter that only
// finds line ends with memchr: the ratio is the splitter's time over ours,
// so 1 means as fast as the bare split; below 0.5 the parser costs too much
// (quadratic buffering would show at 1-byte chunks).

#include <quelvo/bench/result.h>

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

template <class F>
double best_of(int runs, F f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, seconds(Clock::now() - t0));
  }
  return best;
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
    const double ref = best_of(5, [&] { lines = split_lines(stream, chunk); });
    const double ours = best_of(5, [&] { hits = parse_and_classify(stream, chunk); });
    if (lines == 0 || ref <= 0) quelvo::bench::reference_failed("the splitter found no lines");
    std::printf("chunk %zu: splitter %.4f s (%zu lines), reader with classification %.4f s (%zu reads)\n", chunk, ref,
                lines, ours, hits);
    quelvo::bench::print_result("signal stream reader, " + std::to_string(chunk) + "-byte chunks",
                                "memchr line splitter", ref / ours, ">= 0.5");
  }
  return 0;
}
