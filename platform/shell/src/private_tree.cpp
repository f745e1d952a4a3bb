#include "private_tree.h"

#include <quelvo/base/atomic_file.h>
#include <quelvo/base/threads.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

namespace quelvo::shell {

namespace stdfs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;

// One entry, by what it is without following a link; answers whether it is a folder.
bool tighten_entry(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    if ((st.st_mode & 07777) != kFolderMode) (void)::chmod(path.c_str(), kFolderMode);
    return true;
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != kFileMode) (void)::chmod(path.c_str(), kFileMode);
  return false;
}

// Tightens `dir` and what it holds. With an inotify descriptor each folder is
// watched first and read after, so that nothing made in between is missed.
void walk_tree(const stdfs::path& dir, int inotify, std::map<int, stdfs::path>* watched) {
  if (!tighten_entry(dir)) return;
  if (inotify >= 0) {
    int wd = ::inotify_add_watch(inotify, dir.c_str(), kEvents);
    if (wd >= 0) (*watched)[wd] = dir;
  }
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  for (const stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // The listing's own type, without a call of its own; tighten_entry looks
    // again, so an entry swapped meanwhile is judged by what it is then.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == stdfs::file_type::directory) {
      walk_tree(it->path(), inotify, watched);
    } else {
      tighten_entry(it->path());
    }
  }
}

}  // namespace

struct PrivateTree::State {
  int inotify = -1;
  int stop = -1;
  std::map<int, stdfs::path> watched;  // watch descriptor -> folder; the watcher thread's own after start
  std::thread thread;

  ~State() {
    if (inotify >= 0) ::close(inotify);
    if (stop >= 0) ::close(stop);
  }

  void watch_tree(const stdfs::path& dir) { walk_tree(dir, inotify, &watched); }

  void run(const stdfs::path& root) {
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(inotify, buf, sizeof buf);
      if (n <= 0) continue;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + e->len;
        if (e->mask & IN_Q_OVERFLOW) {
          watch_tree(root);  // events were lost: look at everything again
          continue;
        }
        if (e->mask & IN_IGNORED) {
          watched.erase(e->wd);
          continue;
        }
        auto it = watched.find(e->wd);
        if (it == watched.end() || e->len == 0) continue;
        const stdfs::path child = it->second / e->name;
        if (e->mask & IN_ISDIR) {
          watch_tree(child);
        } else {
          tighten_entry(child);
        }
      }
    }
  }
};

void tighten_tree(const stdfs::path& root) { walk_tree(root, -1, nullptr); }

PrivateTree::PrivateTree(std::unique_ptr<State> state) : state_(std::move(state)) {}

PrivateTree::~PrivateTree() {
  std::uint64_t one = 1;
  (void)!::write(state_->stop, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

Result<std::unique_ptr<PrivateTree>, std::string> PrivateTree::start(const stdfs::path& root) {
  if (auto made = fs::ensure_directory(root, kFolderMode); !made) return fail(made.error().message);
  auto state = std::make_unique<State>();
  state->inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  state->stop = ::eventfd(0, EFD_CLOEXEC);
  if (state->inotify < 0 || state->stop < 0) {
    std::string why = std::strerror(errno);
    tighten_tree(root);
    return fail("cannot watch " + root.string() + ": " + why);
  }
  state->watch_tree(root);
  State* s = state.get();
  auto started = threads::start_thread("webview-private", [s, root] { s->run(root); });
  if (!started) return fail(std::string("cannot start the watch of ") + root.string() + ": " + started.error());
  s->thread = std::move(*started);
  return std::unique_ptr<PrivateTree>(new PrivateTree(std::move(state)));
}

}  // namespace quelvo::shell
