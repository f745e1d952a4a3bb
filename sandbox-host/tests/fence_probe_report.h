// The report line of the fence's probes: one line a step, on the descriptor
// the test hands in as the first argument.
#pragma once

#include <unistd.h>

#include <string>

namespace {

int report_fd = -1;

void say(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(report_fd, text.data(), text.size());
}

}  // namespace
