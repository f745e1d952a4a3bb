#pragma once
// A display of its own for a child that draws (the multi-process profile): a
// private Xvfb, itself started inside the fence, that listens on its named
// socket only. Its cookie and log are in a folder of the fence's own beside
// the child's data folder, which the child can read the cookie of but write
// nothing in. The person's display, its socket and its cookies never reach
// the child.

#include <quelvo/base/result.h>
#include <quelvo/platform/process/fd.h>
#include <quelvo/sandbox_host/fence.h>

#include <string>
#include <string_view>

namespace quelvo::sandbox_host::detail {

// One Xauthority entry for display `number` on any host (the child's host
// name is its identity, not the machine's).
std::string xauthority_entry(std::string_view number, std::string_view cookie);

// Display numbers are looked for from here, over this many, where the
// display's lock and socket are the machine's (without namespaces). On the
// namespace road they are its own, and the number is always the first.
inline constexpr int kFirstDisplayNumber = 32;
inline constexpr int kDisplayNumbers = 512;

// Where Xvfb's keyboard compiler writes the compiled keymap: Xvfb takes
// /var/lib/xkb/ when it may write there, else /tmp/.
std::string display_keymap_dir();

// Inside the display's own folder: the folder its server makes its socket in
// on the namespace road (shown to it as /tmp/.X11-unix).
inline constexpr std::string_view kDisplaySocketFolder = "X11-unix";

struct PrivateDisplay {
  ConfinedChild server;
  std::string number;         // DISPLAY is ":" and this
  std::string socket;         // where the socket is: /tmp/.X11-unix/X<n>, or in the folder
  std::string socket_seen;    // /tmp/.X11-unix/X<n>, where the child looks for it
  std::string xauthority;     // the cookie file
  std::string folder;         // the display's own folder
  std::string keymap;         // the compiled keymap its server may leave behind
  // Locked while the display runs (kRunningFile in its folder): a folder
  // whose file no one holds is a killed display's.
  platform::process::UniqueFd running;

  PrivateDisplay() = default;
  PrivateDisplay(PrivateDisplay&& other) noexcept;
  PrivateDisplay& operator=(PrivateDisplay&&) = delete;
  // Ends the server, and clears its socket, lock file, keymap and folder.
  ~PrivateDisplay();
};

inline constexpr std::string_view kDisplayFolderPrefix = ".display-";
inline constexpr std::string_view kRunningFile = "running";

// Starts the display for the child of `profile` and waits until it answers.
// The program is QUELVO_FENCE_XVFB when set, else /usr/bin/Xvfb. The folders
// of displays that no longer run, beside the child's data folder, go first.
Result<PrivateDisplay, FenceError> start_private_display(const FenceProfile& profile);

// The display's socket in its own folder (the namespace road), opened as a
// path without following a link: the descriptor bubblewrap binds, so that
// nothing the server put in its place reaches the child.
Result<platform::process::UniqueFd, FenceError> open_display_socket(const PrivateDisplay& display);

}  // namespace quelvo::sandbox_host::detail
