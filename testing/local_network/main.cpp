// quelvo-local-network --page-port=<port> --state-dir=<dir> [--control-port=<port>] [--model=<tiny.gguf>]
//                      [--no-main-script] [--scrape-address=<ipv4>] [--private-address=<ipv4>]
//
// --page-port=0: a port the system picks, named in the line.
// --no-main-script: no operator's push of the main node script at sign-in.
// --scrape-address, --private-address: addresses a network namespace of the
// caller's own holds (one outside loopback and the private ranges, one
// inside a private range), where the page the main script scrapes is served.
// Starts every stand-in the node talks to on 127.0.0.1, prints one JSON line
// with their addresses and keys once all listen, and runs until SIGTERM or
// SIGINT (exit 0). Any failure to start: a message on stderr, exit 1.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "local_network.h"

namespace {

using quelvo::testing::local_network::Network;
using quelvo::testing::local_network::Options;

bool port_of(std::string_view text, std::uint16_t& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

int usage(const char* why) {
  std::fprintf(stderr,
               "quelvo-local-network: %s\nusage: quelvo-local-network --page-port=<port> --state-dir=<dir> "
               "[--control-port=<port>] [--model=<file.gguf>] [--no-main-script] [--scrape-address=<ipv4>] "
               "[--private-address=<ipv4>]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool page_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') return a.substr(name.size() + 1);
      return std::nullopt;
    };
    if (auto v = value("--page-port")) {
      if (!port_of(*v, options.page_port)) return usage("--page-port is not a port");
      page_given = true;
    } else if (auto c = value("--control-port")) {
      if (!port_of(*c, options.control_port)) return usage("--control-port is not a port");
    } else if (auto d = value("--state-dir")) {
      options.state_dir = std::string(*d);
    } else if (auto m = value("--model")) {
      options.model_file = std::string(*m);
    } else if (a == "--no-main-script") {
      options.push_main_script = false;
    } else if (auto sa = value("--scrape-address")) {
      options.scrape_address = std::string(*sa);
    } else if (auto pa = value("--private-address")) {
      options.private_address = std::string(*pa);
    } else {
      return usage("unknown argument");
    }
  }
  if (!page_given || options.state_dir.empty()) return usage("--page-port and --state-dir are needed");

  // Every thread the stand-ins start inherits the mask, so the signals wait for sigwait alone.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto net = Network::start(options);
  if (!net) {
    std::fprintf(stderr, "quelvo-local-network: %s\n", net.error().c_str());
    return 1;
  }
  const std::string line = quelvo::json::write((*net)->line());
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  std::fprintf(stderr, "quelvo-local-network: stopping on signal %d\n", sig);
  net->reset();
  return 0;
}
