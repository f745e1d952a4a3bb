// The fixture of the end-to-end tests: signs a bundle folder, starts the real
// quelvo-bundle-host on it and keeps what it writes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quelvo/platform/process/spawn.h"
#include "quelvo/testing/envelope_signer.h"
#include "quelvo/testing/signed_bundle.h"

namespace host_test {

namespace fs = std::filesystem;
namespace proc = quelvo::platform::process;
using quelvo::json::Value;

// A missing file reads as an empty string, which lets tests poll for a file that the host has not
// written yet.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own temporary root, so lock files and reports of different tests do not meet.
class HostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/quelvo-bundle-host-test-XXXXXX";
    root_ = fs::path(::mkdtemp(tmpl));
    data_ = root_ / "data";
    home_ = root_ / "home";
    fs::create_directories(data_);
    fs::create_directories(home_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A bundle folder signed by the test signer, with `script` as its entry.
  fs::path make_bundle(const std::string& script, Value extra_caps = Value::object(), bool tamper = false) {
    fs::path folder = root_ / "bundle";
    quelvo::testing::BundleFiles spec;
    spec.files = {{"index.js", script}};
    spec.extra_caps = std::move(extra_caps);
    spec.nonce = "nonce-" + root_.filename().string();
    Value env = quelvo::testing::write_signed_bundle(folder, signer_, spec);
    if (tamper) {
      // Changed after signing, so the signature no longer covers what envelope.json says.
      env.find("capabilities")->set("privileged", Value::from_bool(true));
      std::ofstream(folder / "envelope.json") << quelvo::json::write(env);
    }
    return folder;
  }

  struct Run {
    proc::Process process;
    int stdin_write = -1;
    fs::path out, err;
  };

  Run start(std::vector<std::string> args, bool with_data_dir = true, bool control_pipe = false,
            std::vector<std::string> extra_env = {}, std::vector<proc::FdMapping> extra_fds = {}) {
    Run run;
    // Numbered by run, so a test that starts the host twice can read each output apart.
    run.out = root_ / ("out-" + std::to_string(runs_));
    run.err = root_ / ("err-" + std::to_string(runs_));
    ++runs_;
    int out = ::open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    proc::SpawnRequest req;
    req.exe = BUNDLE_HOST_EXE;
    req.argv = {req.exe};
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    // HOME points into the temporary root, and HOST_DATA_DIR is left out when a test wants a host
    // without a data folder.
    req.env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"};
    if (with_data_dir) req.env.push_back("HOST_DATA_DIR=" + data_.string());
    req.env.insert(req.env.end(), extra_env.begin(), extra_env.end());
    req.fds = {{1, out}, {2, err}};
    req.fds.insert(req.fds.end(), extra_fds.begin(), extra_fds.end());
    std::optional<proc::Pipe> pipe;
    if (control_pipe) {
      pipe = proc::make_pipe().value();
      req.fds.push_back({0, pipe->read.get()});
    }
    auto p = proc::spawn(req);
    ::close(out);
    ::close(err);
    EXPECT_TRUE(p) << p.error().message();
    run.process = std::move(*p);
    // The caller now owns the write end; closing it is how the host learns that its supervisor is
    // gone.
    if (pipe) run.stdin_write = pipe->write.release();
    return run;
  }

  // Closes the control pipe before waiting, which the host sees as end of file. A test that closed
  // it already must set stdin_write to -1 first, or it is closed twice.
  int finish(Run& run) {
    if (run.stdin_write >= 0) ::close(run.stdin_write);
    auto st = run.process.wait();
    EXPECT_TRUE(st);
    EXPECT_EQ(st->kind, proc::ExitStatus::Kind::exited);
    return st->value;
  }

  std::vector<std::string> run_args(const fs::path& bundle) {
    return {"--bundle", bundle.string(), "--pubkey-hex", signer_.public_key_hex()};
  }

  fs::path root_, data_, home_;
  int runs_ = 0;
  // One key pair per test: make_bundle signs with it and run_args passes its public half.
  quelvo::testing::EnvelopeSigner signer_ = quelvo::testing::EnvelopeSigner::throwaway();
};

}  // namespace host_test
