#pragma once
// What a benchmark hands scripts/bench: one line per figure,
//   QUELVO_BENCH_RESULT {"figure":"...","reference":"...","ratio":0.93,"goal":">= 0.80"}
// beside its own printout. `ratio` reads the way the benchmark prints it;
// `goal` is ">= x", "<= x" or empty when none was set. A reference that did
// not produce a sane result is never a figure: `reference_failed` ends the run.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quelvo/base/json.h"

namespace quelvo::bench {

[[noreturn]] inline void reference_failed(const std::string& why) {
  std::fprintf(stderr, "reference failed: %s\n", why.c_str());
  std::exit(1);
}

inline void print_result(const std::string& figure, const std::string& reference, double ratio,
                         const std::string& goal = "") {
  if (!std::isfinite(ratio) || ratio <= 0) {
    std::fprintf(stderr, "%s against %s: the ratio %g is not a measurement\n", figure.c_str(), reference.c_str(), ratio);
    std::exit(1);
  }
  json::Value v = json::Value::object()
                      .set("figure", json::Value::from_string(figure))
                      .set("reference", json::Value::from_string(reference))
                      .set("ratio", json::Value::from_double(ratio))
                      .set("goal", json::Value::from_string(goal));
  std::printf("QUELVO_BENCH_RESULT %s\n", json::write(v).c_str());
  std::fflush(stdout);
}

}  // namespace quelvo::bench
