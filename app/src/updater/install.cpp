#include "updater/install.h"
#include "updater/plugin.h"

#include <quelvo/base/beneath.h>
#include <quelvo/base/disk_space.h>
#include <quelvo/base/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

namespace quelvo::app::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quelvo_app_ui_lib::updater";

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Makes names created or renamed in a folder durable. O_DIRECTORY makes the open fail on anything
// but a folder; files are flushed through their own descriptors in unpack().
Result<void, std::string> fsync_path(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return fail(errno_text("open " + p.string()));
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return fail(errno_text("fsync " + p.string()));
  return {};
}

// A relative name of plain components: no "", ".", ".." and no leading "/".
bool safe_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  // `<=` lets the loop reach the empty piece after a final slash: "bin/" gives "bin", then start
  // is 4, the size, and the empty last piece passes. "a//b" has its empty piece in the middle and
  // is refused, as is "a/../b".
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    auto component = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const bool last = slash == std::string_view::npos;
    // A folder entry ends in "/", which leaves one empty last component.
    if ((component.empty() && !last) || component == "." || component == "..") return false;
    if (last) break;
    start = slash + 1;
  }
  return true;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

Result<void, std::string> unpack(int zip_fd, const fs::path& into, std::uint64_t max_bytes) {
  if (::lseek(zip_fd, 0, SEEK_SET) != 0) return fail(errno_text("seek the artifact"));
  int own = ::fcntl(zip_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail(errno_text("dup the artifact"));
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_fdopen(own, ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!za) {
    ::close(own);
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return fail("the artifact is not a zip archive: " + text);
  }
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  // What the entries declare, added up, must fit the cap and the free space
  // before anything is written; each entry is then held to its declaration.
  std::vector<std::uint64_t> declared(static_cast<std::size_t>(std::max<zip_int64_t>(n, 0)));
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &zs) != 0 || (zs.valid & ZIP_STAT_SIZE) == 0)
      return fail("an entry of the artifact declares no size: " + std::string(zip_strerror(za.get())));
    declared[static_cast<std::size_t>(i)] = zs.size;
    total = zs.size > max_bytes - std::min(total, max_bytes) ? max_bytes + 1 : total + zs.size;
  }
  if (total > max_bytes) {
    return fail("the artifact unpacks to more than the cap of " + std::to_string(max_bytes) + " bytes");
  }
  auto room = quelvo::fs::free_bytes_of(into);
  if (!room) return fail("the free space of " + into.string() + " cannot be read: " + std::strerror(room.error()));
  if (total > *room) {
    return fail("the artifact unpacks to " + std::to_string(total) + " bytes, more than the " + std::to_string(*room) +
                " bytes free on " + into.string());
  }
  std::vector<char> buf(1 << 16);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (!raw) return fail("an entry of the artifact has no name");
    const std::string name = raw;
    if (!safe_name(name)) return fail("the artifact names a path outside its folder: " + name);
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za.get(), index, 0, &opsys, &attr) != 0) attr = 0;
    mode_t mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attr >> 16) : 0;
    const mode_t type = mode & S_IFMT;
    const bool dir = name.back() == '/' || type == S_IFDIR;
    if (type != 0 && type != S_IFREG && type != S_IFDIR) return fail("the artifact holds a link or device: " + name);
    const fs::path target = into / fs::path(name).relative_path();
    std::error_code ec;
    if (dir) {
      fs::create_directories(target, ec);
      if (ec) return fail("create " + target.string() + ": " + ec.message());
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("create " + target.parent_path().string() + ": " + ec.message());
    // Never writable by others, whatever the artifact says.
    const mode_t perms = (mode & 0777) != 0 ? (mode & 0755) : 0644;
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) return fail(errno_text("create " + target.string()));
    zip_file_t* in = zip_fopen_index(za.get(), index, 0);
    if (!in) {
      ::close(out);
      return fail("read " + name + ": " + zip_strerror(za.get()));
    }
    Result<void, std::string> done;
    std::uint64_t written = 0;
    for (;;) {
      const zip_int64_t got = zip_fread(in, buf.data(), buf.size());
      if (got < 0) {
        done = fail("read " + name + ": " + std::string(zip_file_strerror(in)));
        break;
      }
      if (got == 0) break;
      written += static_cast<std::uint64_t>(got);
      if (written > declared[static_cast<std::size_t>(i)]) {
        done = fail("the artifact's entry " + name + " inflates past its declared size of " +
                    std::to_string(declared[static_cast<std::size_t>(i)]) + " bytes");
        break;
      }
      const char* p = buf.data();
      auto left = static_cast<std::size_t>(got);
      while (left > 0) {
        const ssize_t w = ::write(out, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          done = fail(errno_text("write " + target.string()));
          break;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
      if (!done) break;
    }
    zip_fclose(in);
    if (done && ::fchmod(out, perms) != 0) done = fail(errno_text("chmod " + target.string()));
    if (done && ::fsync(out) != 0) done = fail(errno_text("fsync " + target.string()));
    ::close(out);
    if (!done) return done;
  }
  // Folders flushed from the deepest up, so every new name is on disk.
  std::vector<fs::path> dirs{into};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(into, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_directory()) dirs.push_back(it->path());
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) {
    // Folders are made with the umask: none is left writable by others.
    struct stat st {};
    if (::lstat(d->c_str(), &st) != 0) return fail(errno_text("inspect " + d->string()));
    if ((st.st_mode & 022) != 0 && ::chmod(d->c_str(), st.st_mode & 07755) != 0)
      return fail(errno_text("chmod " + d->string()));
    QUELVO_TRY_VOID(fsync_path(*d));
  }
  return {};
}

// Removes versions/<name> and all in it, links never followed; folders of
// ours that an artifact made read-only are opened to us first.
Result<void, std::string> remove_version_folder(const fs::path& versions, const std::string& name) {
  auto dir = quelvo::fs::Dir::open(versions);
  if (!dir) return fail(dir.error().message);
  auto gone = dir->remove_tree(name);
  if (!gone) return fail(gone.error().message);
  return {};
}

std::optional<std::string> current_version(const fs::path& root) {
  std::error_code ec;
  // A link to "versions/1.2.0" gives "1.2.0". When the link can't be read there is no version to
  // keep or fall back to.
  auto link = fs::read_symlink(root / "current", ec);
  if (ec) return std::nullopt;
  return link.filename().string();
}

}  // namespace

Result<fs::path, std::string> install_root_of(const fs::path& exe) {
  const auto version_dir = exe.parent_path();
  // For /opt/q/versions/1.2.0/app the root is /opt/q. Both folders are resolved with canonical()
  // before the comparison, so a symlink higher up doesn't matter, and a copy that `current` no
  // longer points at is refused too.
  if (version_dir.parent_path().filename() == "versions") {
    const auto root = version_dir.parent_path().parent_path();
    std::error_code a, b;
    auto current = fs::canonical(root / "current", a);
    auto here = fs::canonical(version_dir, b);
    if (!a && !b && current == here) return root;
  }
  return fail("this copy (" + exe.string() +
              ") was not installed by the updater: no versions/<version> folder under an install root whose "
              "'current' link points at it");
}

void remove_unfinished_installs(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(root / "versions", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with('.') || !name.ends_with(".incoming")) continue;
    if (auto rm = remove_version_folder(root / "versions", name); !rm) {
      log::warn(kTarget, "updater: could not remove the unfinished install {}: {}", name, rm.error());
    } else {
      log::info(kTarget, "updater: removed the unfinished install {} an earlier run left", name);
    }
  }
}

Result<void, std::string> point_current_at(const fs::path& root, const std::string& version) {
  const fs::path fresh = root / ".current.new";
  std::error_code ec;
  fs::remove(fresh, ec);
  // The target is relative, so the link still resolves if the root is moved. It is made under
  // another name because create_symlink fails on an existing path, while rename replaces `current`
  // in one step.
  fs::create_symlink(fs::path("versions") / version, fresh, ec);
  if (ec) return fail("link " + fresh.string() + ": " + ec.message());
  fs::rename(fresh, root / "current", ec);
  if (ec) {
    fs::remove(fresh, ec);
    return fail("swap " + (root / "current").string() + ": " + ec.message());
  }
  return fsync_path(root);
}

Result<Installed, std::string> install_version(const fs::path& root, const std::string& version, int zip_fd,
                                               std::string_view program, std::uint64_t max_bytes) {
  if (!safe_name(version) || version.find('/') != std::string::npos) return fail("bad version name: " + version);
  const fs::path versions = root / "versions";
  const fs::path incoming = versions / ("." + version + ".incoming");
  const fs::path final_dir = versions / version;
  const auto kept = current_version(root);
  if (kept == version) return fail("version " + version + " is the one installed now");
  std::error_code ec;
  // The unpack goes only into a folder made new: what an earlier attempt
  // left must go first, or the install stops here.
  const std::string incoming_name = incoming.filename().string();
  if (auto rm = remove_version_folder(versions, incoming_name); !rm) {
    return fail("remove the unfinished install " + incoming_name + ": " + rm.error());
  }
  if (::mkdir(incoming.c_str(), 0755) != 0) return fail(errno_text("create " + incoming.string()));
  auto discard = [&] { (void)remove_version_folder(versions, incoming_name); };
  if (auto ok = unpack(zip_fd, incoming, max_bytes); !ok) {
    discard();
    return fail(ok.error());
  }
  struct stat st {};
  const fs::path exe = incoming / std::string(program);
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    discard();
    return fail("the artifact holds no runnable " + std::string(program));
  }
  // A folder of this version left by an earlier attempt that never became current.
  if (auto rm = remove_version_folder(versions, version); !rm) {
    discard();
    return fail("remove the earlier folder of " + version + ": " + rm.error());
  }
  fs::rename(incoming, final_dir, ec);
  if (ec) {
    discard();
    return fail("rename into " + final_dir.string() + ": " + ec.message());
  }
  if (auto ok = fsync_path(versions); !ok) return fail(ok.error());
  if (auto ok = point_current_at(root, version); !ok) {
    fs::remove_all(final_dir, ec);
    return fail(ok.error());
  }
  // Keep the new one and the one it replaced; older versions go.
  for (auto it = fs::directory_iterator(versions, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name == version || (kept && name == *kept)) continue;
    if (auto rm = remove_version_folder(versions, name); !rm)
      log::warn(kTarget, "updater: could not remove the old version {}: {}", name, rm.error());
  }
  return Installed{root, version, kept};
}

Result<Installed, std::string> install_version(const fs::path& root, const std::string& version, int zip_fd,
                                               std::string_view program) {
  return install_version(root, version, zip_fd, program, built_in_max_download_bytes());
}

void exec_installed(const Installed& installed, std::string_view program, const std::function<void()>& before_exec) {
  if (before_exec) before_exec();
  const std::string path = (installed.root / "current" / std::string(program)).string();
  // Returns only when execv failed, with its error text. Output is flushed first because a
  // successful exec discards the stdio buffers.
  auto try_exec = [](const std::string& p) {
    std::fflush(stdout);
    std::fflush(stderr);
    char* argv[] = {const_cast<char*>(p.c_str()), nullptr};
    ::execv(p.c_str(), argv);
    return std::string(std::strerror(errno));
  };
  const std::string first = try_exec(path);
  log::error(kTarget, "updater: could not start {} after the install: {}", path, first);
  if (installed.kept) {
    if (auto back = point_current_at(installed.root, *installed.kept); !back) {
      log::error(kTarget, "updater: could not point current back at {}: {}", *installed.kept, back.error());
    } else {
      log::warn(kTarget, "updater: current points back at {}; starting it", *installed.kept);
      // The path goes through `current`, so the same string now leads to the kept version.
      const std::string again = try_exec(path);
      log::error(kTarget, "updater: could not start the kept version {} either: {}", *installed.kept, again);
    }
  }
  // _exit doesn't flush stdio, so buffered output is written out here.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace quelvo::app::updater
