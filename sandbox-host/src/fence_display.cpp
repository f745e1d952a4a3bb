#include "fence_display.h"

#include <quelvo/base/atomic_file.h>
#include <quelvo/base/crypto.h>
#include <quelvo/platform/process/spawn.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace quelvo::sandbox_host::detail {

namespace pp = platform::process;

namespace {

constexpr unsigned kFamilyWild = 0xffff;
constexpr std::string_view kDefaultXvfb = "/usr/bin/Xvfb";
constexpr int kAnswerWaitMs = 30000;

void put_u16(std::string& out, unsigned v) {
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}
void put_counted(std::string& out, std::string_view v) {
  put_u16(out, static_cast<unsigned>(v.size()));
  out += v;
}

std::string xvfb_program() {
  if (const char* set = std::getenv("QUELVO_FENCE_XVFB"); set && *set) return set;
  return std::string(kDefaultXvfb);
}

// The last lines the server wrote before it gave up, for the reason.
std::string tail_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() > 600) text = text.substr(text.size() - 600);
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

FenceError display_error(std::string why) {
  FenceError e;
  e.kind = FenceError::Kind::spawn_failed;
  e.message = "no display of its own for it: " + std::move(why);
  return e;
}

}  // namespace

std::string xauthority_entry(std::string_view number, std::string_view cookie) {
  std::string out;
  put_u16(out, kFamilyWild);
  put_counted(out, "");
  put_counted(out, number);
  put_counted(out, "MIT-MAGIC-COOKIE-1");
  put_counted(out, cookie);
  return out;
}

Result<PrivateDisplay, FenceError> start_private_display(const FenceProfile& profile) {
  const std::string program = xvfb_program();
  if (::access(program.c_str(), X_OK) != 0)
    return fail(display_error("Xvfb is not installed (" + program + " cannot be run)"));

  auto random = crypto::random_bytes(16);
  if (!random) return fail(display_error("no randomness for its cookie (" + random.error().message + ")"));
  const std::string cookie(random->begin(), random->end());
  PrivateDisplay display;
  display.xauthority = profile.data_dir + "/.Xauthority";
  // The server takes the cookie whatever display number the entry names; the
  // child's entry gets the number once the server has picked it.
  if (auto written = quelvo::fs::write_atomic(display.xauthority, xauthority_entry("", cookie), {.temp_path = std::nullopt, .mode = 0600}); !written)
    return fail(display_error(written.error().message));
  const std::string log_path = profile.data_dir + "/display.log";
  pp::UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log) return fail(FenceError::call_error("open", errno, log_path));

  auto answer = pp::make_pipe();
  if (!answer) return fail(FenceError::call_error(answer.error().call, answer.error().code));
  pp::SpawnRequest req;
  req.exe = program;
  // Its named socket only: no TCP, and no abstract socket, which any process
  // of the machine's network namespace could reach.
  req.argv = {program,  "-displayfd", "3",           "-nolisten", "tcp",    "-nolisten", "local",
              "-auth",  display.xauthority, "-screen", "0",        "1280x900x24"};
  req.env = {"PATH=/usr/bin:/bin"};
  req.fds = {{1, log.get()}, {2, log.get()}, {3, answer->write.get()}};
  req.cwd = "/";
  req.new_session = true;
  auto spawned = pp::spawn(req);
  if (!spawned) return fail(FenceError::call_error(spawned.error().call, spawned.error().code, program));
  display.server = std::move(*spawned);
  answer->write.reset();

  // "<number>\n" once it accepts connections.
  std::string said;
  for (;;) {
    pollfd p[2] = {{answer->read.get(), POLLIN, 0}, {display.server.pidfd(), POLLIN, 0}};
    int n = ::poll(p, 2, kAnswerWaitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return fail(display_error("Xvfb did not answer within 30 s"));
    if (n < 0) return fail(FenceError::call_error("poll", errno));
    char buf[32];
    ssize_t got = (p[0].revents & (POLLIN | POLLHUP)) ? ::read(answer->read.get(), buf, sizeof buf) : 0;
    if (got > 0) said.append(buf, static_cast<std::size_t>(got));
    if (said.find('\n') != std::string::npos) break;
    if (got <= 0) {
      auto ended = display.server.wait();
      std::string why = ended && ended->kind == pp::ExitStatus::Kind::exited
                            ? "Xvfb ended with exit code " + std::to_string(ended->value)
                            : std::string("Xvfb ended");
      if (auto tail = tail_of(log_path); !tail.empty()) why += ": " + tail;
      return fail(display_error(why));
    }
  }
  display.number = said.substr(0, said.find('\n'));
  if (display.number.empty() || display.number.find_first_not_of("0123456789") != std::string::npos)
    return fail(display_error("Xvfb answered no display number"));
  display.socket = "/tmp/.X11-unix/X" + display.number;
  if (auto written = quelvo::fs::write_atomic(display.xauthority, xauthority_entry(display.number, cookie), {.temp_path = std::nullopt, .mode = 0600});
      !written)
    return fail(display_error(written.error().message));
  return display;
}

}  // namespace quelvo::sandbox_host::detail
