#pragma once
// A display of its own for a child that draws (the multi-process profile): a
// private Xvfb that listens on its named socket only, with a cookie of its
// own in the child's data folder. The person's display, its socket and its
// cookies never reach the child.

#include <quelvo/base/result.h>
#include <quelvo/platform/process/process.h>
#include <quelvo/sandbox_host/fence.h>

#include <string>
#include <string_view>

namespace quelvo::sandbox_host::detail {

// One Xauthority entry for display `number` on any host (the child's host
// name is its identity, not the machine's).
std::string xauthority_entry(std::string_view number, std::string_view cookie);

struct PrivateDisplay {
  platform::process::Process server;
  std::string number;      // DISPLAY is ":" and this
  std::string socket;      // /tmp/.X11-unix/X<number>
  std::string xauthority;  // the cookie file

  PrivateDisplay() = default;
  PrivateDisplay(PrivateDisplay&& other) noexcept;
  PrivateDisplay& operator=(PrivateDisplay&&) = delete;
  // Kills the server, and clears the socket and lock file it leaves.
  ~PrivateDisplay();
};

// Starts the display and waits until it answers. The program is
// QUELVO_FENCE_XVFB when set, else /usr/bin/Xvfb.
Result<PrivateDisplay, FenceError> start_private_display(const FenceProfile& profile);

}  // namespace quelvo::sandbox_host::detail
