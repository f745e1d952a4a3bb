/*
 * Gives a test a private D-Bus bus that stands in for the system bus. A dbus-daemon is started on
 * a socket in a fresh temporary directory, and the process's DBUS_SYSTEM_BUS_ADDRESS then points
 * there until the object is destroyed. Mocked services join it as python-dbusmock processes, and
 * calls go through the gdbus tool, whose printed text is the result. Since the variable belongs to
 * the whole process, buses that overlap must be destroyed in reverse order of their start to
 * restore it.
 */
#include "quelvo/testing/mock_system_bus.h"

#include <quelvo/platform/process/spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace quelvo::testing {
namespace {

namespace fs = std::filesystem;
namespace pp = platform::process;

// Runs `argv` to its end; its standard output and whether it exited 0.
std::pair<bool, std::string> run(const std::vector<std::string>& argv, const std::string& bus_address) {
  auto out = pp::make_pipe();
  if (!out) return {false, "pipe: " + out.error().call};
  pp::SpawnRequest r;
  r.exe = argv[0];
  r.argv = argv;
  r.env = pp::current_environment();
  r.env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus_address);
  // Standard error shares the pipe, so the text of a failed command also carries its error
  // message.
  r.fds = {{1, out->write.get()}, {2, out->write.get()}};
  auto p = pp::spawn(r);
  // The parent's copy of the write end must go before the read loop, which would otherwise never
  // see the end of the pipe.
  out->write.reset();
  if (!p) return {false, argv[0] + ": " + p.error().call};
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out->read.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  auto st = p->wait();
  return {st && st->kind == pp::ExitStatus::Kind::exited && st->value == 0, text};
}

// Polls up to 1000 times with 10 ms between, so at least ten seconds pass before it gives up; the
// time `f` takes comes on top. The last call covers a change during the final sleep.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

}  // namespace

bool MockSystemBus::dbusmock_available() {
  return run({"/usr/bin/python3", "-c", "import dbusmock"}, "").first;
}

Result<std::unique_ptr<MockSystemBus>, std::string> MockSystemBus::start() {
  std::unique_ptr<MockSystemBus> b(new MockSystemBus());
  std::string t = (fs::temp_directory_path() / "quelvo-system-bus-XXXXXX").string();
  if (!::mkdtemp(t.data())) return fail(std::string("mkdtemp failed"));
  b->dir_ = t;
  b->address_ = "unix:path=" + (b->dir_ / "bus").string();
  // The session configuration, listening where we say: any name may be owned.
  pp::SpawnRequest r;
  r.exe = "/usr/bin/dbus-daemon";
  // --nofork keeps the daemon in the process that was spawned, so `daemon_` refers to the daemon
  // itself.
  r.argv = {"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--address=" + b->address_};
  r.env = pp::current_environment();
  auto daemon = pp::spawn(r);
  if (!daemon) return fail("dbus-daemon: " + daemon.error().call);
  b->daemon_ = std::move(*daemon);
  // The socket file appearing is the sign that clients can be pointed at the bus.
  if (!eventually([&] { return fs::exists(b->dir_ / "bus"); })) return fail(std::string("dbus-daemon never listened"));
  // Read before the overwrite below; if the variable was not set, `saved_` stays empty and the
  // destructor removes it.
  if (const char* was = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) b->saved_ = was;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", b->address_.c_str(), 1);
  return b;
}

MockSystemBus::~MockSystemBus() {
  // The mocks are dropped while their bus is still held, and the directory with the socket goes
  // last.
  mocks_.clear();
  daemon_ = {};
  if (saved_) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
  else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Result<void, std::string> MockSystemBus::start_template(const std::string& name, const std::string& bus_name,
                                                        const std::optional<std::string>& parameters) {
  pp::SpawnRequest r;
  r.exe = "/usr/bin/python3";
  r.argv = {"python3", "-m", "dbusmock", "--system", "--template", name};
  if (parameters) {
    r.argv.push_back("--parameters");
    r.argv.push_back(*parameters);
  }
  r.env = pp::current_environment();
  r.env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address_);
  auto p = pp::spawn(r);
  if (!p) return fail("dbusmock: " + p.error().call);
  // Kept before the wait, so a mock that never takes its name is still held until the destructor.
  mocks_.push_back(std::move(*p));
  // Returning only once the name is owned lets the caller use the service at once.
  if (!eventually([&] { return has_owner(bus_name); })) return fail("dbusmock's " + name + " never took " + bus_name);
  return {};
}

Result<std::string, std::string> MockSystemBus::call(const std::string& dest, const std::string& path,
                                                     const std::string& method,
                                                     const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/gdbus", "call",   "--address", address_, "--dest",
                                   dest,             "--object-path", path, "--method", method};
  argv.insert(argv.end(), args.begin(), args.end());
  auto [ok, text] = run(argv, address_);
  if (!ok) return fail(text);
  return text;
}

bool MockSystemBus::has_owner(const std::string& bus_name) const {
  auto r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", {bus_name});
  // gdbus prints the answer as a tuple such as (true,). A failed call counts as not owned, so
  // polling simply goes on.
  return r && r->find("true") != std::string::npos;
}

}  // namespace quelvo::testing
