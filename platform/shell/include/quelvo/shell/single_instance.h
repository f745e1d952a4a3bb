#pragma once
// The per-session single-instance guard: the first instance owns a name on
// the session bus and serves its hand-over method; a later launch in the same
// session hands its arguments and working folder to that method instead of
// running.

#include <quelvo/base/result.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quelvo::shell {

class SingleInstance {
 public:
  // Runs on the main loop of the first instance.
  using Callback = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;
  enum class Role { first, handed_over };

  // Main thread. `bus_address` empty: the session bus. Fails when there is no
  // bus or the name can be neither owned nor reached.
  static Result<std::unique_ptr<SingleInstance>, std::string> claim(const std::string& bus_name, Callback callback,
                                                                    const std::vector<std::string>& args,
                                                                    const std::string& cwd,
                                                                    const std::string& bus_address = {});
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  // Gives the name up at once (before the process is replaced).
  void release();

  struct Impl;

 private:
  SingleInstance(Role role, std::unique_ptr<Impl> impl);
  Role role_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelvo::shell
