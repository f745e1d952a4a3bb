#include "setup/desktop_entry.h"
#include "lib/paths.h"

#include <quelvo/base/atomic_file.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace quelvo::app::desktop {

namespace {
constexpr const char* kEntryName = "quelvo-app-ui.desktop";
constexpr const char* kMime = "x-scheme-handler/quelvo";

// mimeapps.list with our default set in [Default Applications].
std::string with_default(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const std::string entry = std::string(kMime) + "=" + kEntryName;
  // `in_defaults` tells whether the current line lies in the wanted group, `placed` whether our
  // entry is already out, so that it appears once even if the group or the key is repeated.
  bool in_defaults = false, placed = false;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (!l.empty() && l[0] == '[') {
      // The group ends without having held our key, so the entry goes in just ahead of the next
      // header.
      if (in_defaults && !placed) {
        out.push_back(entry);
        placed = true;
      }
      in_defaults = l == "[Default Applications]";
    } else if (in_defaults && l.starts_with(std::string(kMime) + "=")) {
      // The first old line is replaced where it stands and later ones are dropped: `k=old`,
      // `k=older` becomes one line of ours.
      if (!placed) out.push_back(entry);
      placed = true;
      continue;
    }
    out.push_back(l);
  }
  if (in_defaults && !placed) {
    out.push_back(entry);
    placed = true;
  }
  // No such group anywhere, as with an empty text: a new one is added at the end.
  if (!placed) {
    out.push_back("[Default Applications]");
    out.push_back(entry);
  }
  std::string result;
  for (const auto& l : out) result += l + "\n";
  return result;
}

// A folder the handler is written into: made (0700) when missing, never
// given another mode (it is shared with the person's other programs), and
// refused when it is not the person's own or another user of this computer
// could replace what is in it: a link opened there would run their program.
Result<void, std::string> folder_for_handler(const std::filesystem::path& dir) {
  if (auto made = fs::make_missing_folders(dir); !made) return fail(made.error().message);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(dir.string() + ": " + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return fail(dir.string() + " is a link, not a folder of this user's own");
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(dir.string() + " is not a folder of this user's own");
  std::vector<std::string> open = paths::parents_open_to_others(dir);
  if (auto why = paths::open_to_others(dir)) open.insert(open.begin(), dir.string() + " (" + *why + ")");
  if (!open.empty()) {
    std::string list;
    for (const auto& o : open) list += (list.empty() ? "" : ", ") + o;
    return fail("another user of this computer can write " + list + ", so nothing is registered in " + dir.string());
  }
  return {};
}

Result<void, std::string> write_if_changed(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto old = fs::read_file(path);
    if (old && *old == text) return {};
  }
  auto ok = fs::write_atomic(path, text);
  if (!ok) return fail(ok.error().message);
  return {};
}
}  // namespace

std::string exec_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A single percent sign starts a field code, as in the %u of the entry, so a folder named
    // `50%` is written `50%%`.
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

Result<std::filesystem::path, std::string> stable_program_path() {
  std::error_code ec;
  // The link gives the resolved path, so a start through `current` shows up here under
  // `versions/<v>` as well.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot name the program: " + ec.message());
  const auto version_dir = exe.parent_path();
  if (version_dir.parent_path().filename() == "versions") {
    const auto root = version_dir.parent_path().parent_path();
    std::error_code ec_current, ec_here;
    auto current = std::filesystem::canonical(root / "current", ec_current);
    auto here = std::filesystem::canonical(version_dir, ec_here);
    // With `current` pointing at `versions/2`, `/opt/q/versions/2/app` becomes
    // `/opt/q/current/app`; if it is missing or points elsewhere, the versioned path is kept.
    if (!ec_current && !ec_here && current == here) return root / "current" / exe.filename();
  }
  return exe;
}

std::string entry_text(const std::filesystem::path& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quelvo Desktop\n"
         "Exec=" + exec_quote(exe.string()) + " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=" + std::string(kMime) + ";\n";
}

Result<void, std::string> register_scheme_handler(const std::filesystem::path& exe,
                                                  const std::filesystem::path& data_home,
                                                  const std::filesystem::path& config_home) {
  QUELVO_TRY_VOID(folder_for_handler(data_home / "applications"));
  QUELVO_TRY_VOID(folder_for_handler(config_home));
  QUELVO_TRY_VOID(write_if_changed(data_home / "applications" / kEntryName, entry_text(exe)));
  const auto list = config_home / "mimeapps.list";
  std::string current;
  std::error_code ec;
  if (std::filesystem::exists(list, ec)) {
    auto text = fs::read_file(list);
    if (!text) return fail(text.error().message);
    current = *text;
  }
  return write_if_changed(list, with_default(current));
}

Result<void, std::string> register_for_user() {
  auto exe = QUELVO_TRY(stable_program_path());
  auto applications = QUELVO_TRY(paths::resolve_applications_dir());
  auto config = QUELVO_TRY(paths::resolve_config_home());
  return register_scheme_handler(exe, applications.parent_path(), config);
}

}  // namespace quelvo::app::desktop
