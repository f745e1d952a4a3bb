#pragma once
// Makes `quelvo://` links open this program: a per-user .desktop entry with
// the scheme's handler MIME type, and the user's default for that type.

#include <quelvo/base/result.h>

#include <filesystem>
#include <string>

namespace quelvo::app::desktop {

// Quotes one Exec argument by the desktop entry rules.
std::string exec_quote(const std::string& s);

// The program path that outlives an update: `<root>/current/<name>` when the
// running program is `<root>/versions/<v>/<name>` and `current` points at that
// version, else the running program itself.
Result<std::filesystem::path, std::string> stable_program_path();

// The entry's text for the program at `exe`.
std::string entry_text(const std::filesystem::path& exe);

// Writes `applications/quelvo-app-ui.desktop` under `data_home` and names it
// the default handler of x-scheme-handler/quelvo in `config_home`/mimeapps.list,
// changing nothing that is already so. Both folders are made (0700) when
// missing and never given another mode; one that is a link, not the person's
// own, or that another user could replace things in (itself or a parent up
// to the home folder) is refused with the reason, and nothing is written.
Result<void, std::string> register_scheme_handler(const std::filesystem::path& exe,
                                                  const std::filesystem::path& data_home,
                                                  const std::filesystem::path& config_home);

// The same under the user's XDG folders, for the running program.
Result<void, std::string> register_for_user();

}  // namespace quelvo::app::desktop
