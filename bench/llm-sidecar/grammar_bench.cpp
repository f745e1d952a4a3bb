// Large object schemas through the JSON Schema translator, beside the time it
// takes to read the same schema text: the translation should stay a small
// multiple of reading it however many properties there are.
#include <chrono>
#include <cstdio>
#include <string>

#include "quelvo/base/json.h"
#include "quelvo/bench/result.h"
#include "quelvo/llm_sidecar/grammar.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string object_schema(std::size_t n) {
  std::string out = R"({"type":"object","properties":{)";
  std::uint32_t x = 7;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    if (i != 0) out += ",";
    out += "\"p" + std::to_string(x >> 12) + "_" + std::to_string(i) + R"(":{"type":"string"})";
  }
  return out + "}}";
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main() {
  std::printf("%-10s %-12s %-12s %-8s %s\n", "properties", "read_s", "translate_s", "ratio", "outcome");
  double worst = 0;
  for (std::size_t n : {12'500u, 25'000u, 50'000u, 100'000u, 200'000u}) {
    const std::string text = object_schema(n);
    auto t = Clock::now();
    auto value = quelvo::json::parse(text);
    const double read = seconds_since(t);
    if (!value) quelvo::bench::reference_failed("the schema text did not read back");
    t = Clock::now();
    auto grammar = quelvo::llm_sidecar::schema_to_gbnf(*value);
    const double translate = seconds_since(t);
    std::printf("%-10zu %-12.4f %-12.4f %-8.2f %s\n", n, read, translate, translate / read,
                grammar ? "accepted" : grammar.error().substr(0, 40).c_str());
    if (translate / read > worst) worst = translate / read;
  }
  quelvo::bench::print_result("schema to grammar, up to 200000 properties (worst)", "reading the same schema text",
                              worst);
  return 0;
}
