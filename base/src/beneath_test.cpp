/*
 * Tests that file work under a Dir stays inside its folder when links, FIFOs or sockets sit at the
 * names it uses. Planted builds a throwaway tree with a folder to work in and files beside it that
 * must not change, plant puts one trap at a name, and a Case runs one piece of Dir work on that
 * name and tells what must come of it. The first test crosses the cases with the plants and both
 * ways of resolving names. The later ones cover paths, tree removal, append logs, modes and reads.
 * The walk_only switch outlives a fixture, so ~Planted resets it.
 */
#include "quelvo/base/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "beneath_internal.h"

namespace quelvo::fs {
namespace {

namespace sfs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with the expected content
// fails instead of throwing.
std::string slurp(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A folder someone else writes ("inside") beside the person's own files
// ("outside": a file and a folder with a file).
struct Planted {
  sfs::path root;
  sfs::path inside;
  sfs::path secret;
  sfs::path outside_dir;
  Planted() {
    std::string tmpl = (sfs::temp_directory_path() / "quelvo-beneath-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, which is why the template is a
    // writable string and not a literal.
    root = ::mkdtemp(tmpl.data());
    inside = root / "inside";
    secret = root / "outside" / "secret.txt";
    outside_dir = root / "outside" / "folder";
    sfs::create_directories(inside);
    sfs::create_directories(outside_dir);
    // The unnamed stream is closed at the end of the statement, so the content is in the file
    // before a test looks at it.
    std::ofstream(secret) << "precious";
    ::chmod(secret.c_str(), 0644);
    std::ofstream(outside_dir / "keep.txt") << "keep";
  }
  ~Planted() {
    // Runs also when a failed ASSERT leaves a test early. Otherwise the walk would stay switched
    // on for the tests that follow in this process.
    detail::walk_only(false);
    sfs::remove_all(root);
  }

  // Looks for the traces that following a link would leave: changed content, a changed mode, or an
  // entry added to or missing from the outside folder. An ASSERT here ends only this function, not
  // the calling test.
  void expect_outside_whole() const {
    EXPECT_EQ(slurp(secret), "precious");
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    // The mask drops the file type bits. The constructor set 0644 by chmod, so the umask of the
    // test run plays no part.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(slurp(outside_dir / "keep.txt"), "keep");
    EXPECT_EQ(std::distance(sfs::directory_iterator(outside_dir), {}), 1);
  }
};

// HardLink is the one plant that is itself a regular file. Its type gives nothing away, only its
// link count does, so several cases treat it apart.
enum class Plant { SymlinkToFile, SymlinkToFolder, Fifo, HardLink, Socket };

const char* plant_name(Plant p) {
  switch (p) {
    case Plant::SymlinkToFile: return "symlink to an outside file";
    case Plant::SymlinkToFolder: return "symlink to an outside folder";
    case Plant::Fifo: return "FIFO";
    case Plant::HardLink: return "hard link to an outside file";
    case Plant::Socket: return "socket";
  }
  return "";
}

// Makes the plant with plain calls, not through Dir, so the work under test has no part in its own
// setup. The name must still be free, or creating the plant fails.
void plant(const Planted& f, Plant p, const sfs::path& at) {
  switch (p) {
    case Plant::SymlinkToFile: sfs::create_symlink(f.secret, at); break;
    case Plant::SymlinkToFolder: sfs::create_directory_symlink(f.outside_dir, at); break;
    case Plant::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); break;
    case Plant::HardLink: sfs::create_hard_link(f.secret, at); break;
    case Plant::Socket: {
      // Binding is what creates the socket's name in the file system. The name stays after the
      // descriptor is closed, so the test meets a socket nobody listens on.
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // Copies one byte less than the field holds. As addr starts zeroed, the path stays
      // null-terminated.
      std::strncpy(addr.sun_path, at.c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
      ::close(s);
      break;
    }
  }
}

constexpr Plant kPlants[] = {Plant::SymlinkToFile, Plant::SymlinkToFolder, Plant::Fifo, Plant::HardLink, Plant::Socket};

// Each way of work on a name where something was planted, on both ways of
// resolving names: the outside stays whole, nothing blocks, and the work
// either replaces what was planted or says clearly why not.
struct Case {
  const char* what;
  const char* planted_at;  // the name the plant goes to
  // Gets a Dir opened on the fixture's inside folder and boils the result down to success or the
  // error.
  std::function<std::expected<void, FileError>(const Dir&)> run;
  // Planted things this work refuses (the rest it replaces or removes).
  std::function<bool(Plant)> refuses;
  // What a refusal's message must name, by plant.
  std::function<std::string(Plant)> says = [](Plant) { return std::string(); };
  // After success: the name holds a regular file with this content (or is gone when null).
  const char* leaves = nullptr;
};

// Turns an open that gives a descriptor into a result a Case can return: a failed open passes its
// error on, and a short write counts as a failure too. The descriptor's owner is taken by value
// and lives only for this call.
std::expected<void, FileError> write_line(std::expected<UniqueFd, FileError> fd) {
  if (!fd) return std::unexpected(fd.error());
  if (::write(fd->get(), "line", 4) != 4) return std::unexpected(FileError{"", errno, "write"});
  return {};
}

// Gives the words a refused read must contain. A hard link reads normally, so for the read case
// the default branch means the socket.
std::string read_refusal(Plant p) {
  switch (p) {
    case Plant::SymlinkToFile:
    case Plant::SymlinkToFolder: return "symbolic link";
    case Plant::Fifo: return "FIFO";
    default: return "not a regular file";
  }
}

// The fields follow the order in Case. A {} given for says overrides the default and makes an
// empty function that throws when called, so it fits only where refuses is false for every plant.
// A case that can refuse needs a real says.
const Case kCases[] = {
    {"read", "log", [](const Dir& d) -> std::expected<void, FileError> {
       // The content is dropped on purpose. Through a hard link this reads the outside file's
       // text, which changes nothing there.
       auto r = d.read("log");
       if (!r) return std::unexpected(r.error());
       return {};
     },
     [](Plant p) { return p != Plant::HardLink; }, read_refusal, nullptr},
    {"write_atomic over the name", "state.json", [](const Dir& d) { return d.write_atomic("state.json", "new", 0600); },
     [](Plant) { return false; }, {}, "new"},
    {"write_atomic through its temporary", "state.json.tmp",
     [](const Dir& d) { return d.write_atomic("state.json", "new", 0600); }, [](Plant) { return false; }, {}, nullptr},
    {"create", "out", [](const Dir& d) { return write_line(d.create("out")); }, [](Plant) { return false; }, {}, "line"},
    {"open_append", "app.log", [](const Dir& d) { return write_line(d.open_append("app.log")); },
     [](Plant) { return false; }, {}, "line"},
    {"open_append keeping the content", "index",
     [](const Dir& d) { return write_line(d.open_append("index", 0600, Dir::Planted::refuse)); },
     [](Plant) { return true; },
     [](Plant p) {
       // Appending refuses more than reading does and words it differently: a hard link is named
       // by its other link, and a FIFO is reported as "not a regular file". For symbolic links and
       // the socket the words are those of read_refusal.
       if (p == Plant::HardLink) return std::string("another link");
       return read_refusal(p) == "FIFO" ? std::string("not a regular file") : read_refusal(p);
     },
     nullptr},
    {"make_folder", "cache", [](const Dir& d) -> std::expected<void, FileError> {
       // The plant sits at "cache", a step on the way and not the last name. Were a link to the
       // outside folder followed here, "fontconfig" would appear beside keep.txt and
       // expect_outside_whole would count 2 entries, not 1.
       auto sub = d.make_folder("cache/fontconfig", 0700);
       if (!sub) return std::unexpected(sub.error());
       return sub->write_atomic("x", "y");
     },
     [](Plant) { return false; }, {}, nullptr},
    {"remove_tree", "tmp", [](const Dir& d) { return d.remove_tree("tmp"); }, [](Plant) { return false; }, {}, nullptr},
    {"remove", "old", [](const Dir& d) { return d.remove("old"); }, [](Plant) { return false; }, {}, nullptr},
    {"rename onto it", "target", [](const Dir& d) -> std::expected<void, FileError> {
       // The file to move must exist first. The rename then has to put it in place of the plant
       // itself, not of what a link points to.
       QUELVO_TRY_VOID(d.write_atomic("source", "moved"));
       return d.rename("source", "target");
     },
     [](Plant) { return false; }, {}, "moved"},
};

// Runs 2 ways x 10 cases x 5 plants = 100 combinations, each on its own fresh tree, and
// SCOPED_TRACE names the one that failed. An open that waits for the other end of a FIFO would
// show as a test that hangs.
TEST(Beneath, NothingPlantedAtANameTurnsTheWorkOntoAnotherFileOrBlocksIt) {
  for (bool walk : {false, true}) {
    for (const auto& c : kCases) {
      for (Plant p : kPlants) {
        SCOPED_TRACE(std::string(walk ? "walk, " : "openat2, ") + c.what + ", " + plant_name(p));
        Planted f;
        // Must be set anew in each round, because the previous round's ~Planted switched it off.
        detail::walk_only(walk);
        plant(f, p, f.inside / c.planted_at);
        auto dir = Dir::open(f.inside);
        ASSERT_TRUE(dir) << dir.error().message;
        auto r = c.run(*dir);
        // A refusal has to give the reason and also the planted name, so that a person can find
        // what is in the way.
        if (c.refuses(p)) {
          ASSERT_FALSE(r);
          EXPECT_NE(r.error().message.find(c.says(p)), std::string::npos) << r.error().message;
          EXPECT_NE(r.error().message.find(c.planted_at), std::string::npos) << r.error().message;
        } else {
          ASSERT_TRUE(r) << r.error().message;
          // With leaves null the name itself is not looked at. The round is then judged by its
          // success and by the outside being whole.
          if (c.leaves) {
            // symlink_status does not follow links. A link left in place would otherwise pass as
            // the regular file it points to.
            auto st = sfs::symlink_status(f.inside / c.planted_at);
            EXPECT_TRUE(sfs::is_regular_file(st));
            EXPECT_EQ(slurp(f.inside / c.planted_at), c.leaves);
          }
        }
        f.expect_outside_whole();
      }
    }
  }
}

TEST(Beneath, ALinkOnTheWayOrAClimbOutIsRefusedForEveryKindOfWork) {
  for (bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    Planted f;
    detail::walk_only(walk);
    sfs::create_directory_symlink(f.outside_dir, f.inside / "sub");
    auto dir = Dir::open(f.inside);
    ASSERT_TRUE(dir);
    // In order: a link on the way, a climb out, an absolute path, an empty name, and a climb that
    // starts behind a link.
    for (std::string name : {"sub/keep.txt", "../outside/secret.txt", "/etc/passwd", "", "sub/../../outside/secret.txt"}) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(dir->read(name));
      EXPECT_FALSE(dir->write_atomic(name, "x"));
      EXPECT_FALSE(dir->create(name));
      EXPECT_FALSE(dir->open_append(name));
      EXPECT_FALSE(dir->remove(name));
      EXPECT_FALSE(dir->remove_tree(name));
      EXPECT_FALSE(dir->rename(name, "here"));
      EXPECT_FALSE(dir->folder(name));
      // make_folder replaces a link on the way, so for this name it would succeed and remove the
      // link that the reads after the loop still need.
      if (name != "sub/keep.txt") {
        EXPECT_FALSE(dir->make_folder(name));
      }
    }
    auto r = dir->read("sub/keep.txt");
    EXPECT_NE(r.error().message.find("symbolic link"), std::string::npos) << r.error().message;
    r = dir->read("../outside/secret.txt");
    EXPECT_NE(r.error().message.find("inside the folder"), std::string::npos) << r.error().message;
    // Making folders replaces the link on the way rather than going through it.
    ASSERT_TRUE(dir->make_folder("sub/keep.txt"));
    EXPECT_TRUE(sfs::is_directory(sfs::symlink_status(f.inside / "sub")));
    f.expect_outside_whole();
  }
}

TEST(Beneath, RemoveTreeUnlinksWhatItHoldsAndFollowsNothing) {
  Planted f;
  sfs::create_directories(f.inside / "tmp" / "a" / "b");
  std::ofstream(f.inside / "tmp" / "a" / "b" / "file") << "x";
  // Three of the four plants lead to the outside, at different depths. Removal has to take the
  // links and the extra hard link by name, without entering the folder or touching the shared
  // file's content or mode.
  sfs::create_symlink(f.secret, f.inside / "tmp" / "a" / "to-file");
  sfs::create_directory_symlink(f.outside_dir, f.inside / "tmp" / "to-folder");
  ASSERT_EQ(::mkfifo((f.inside / "tmp" / "a" / "b" / "fifo").c_str(), 0600), 0);
  sfs::create_hard_link(f.secret, f.inside / "tmp" / "hard");
  auto dir = Dir::open(f.inside);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->remove_tree("tmp"));
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(f.inside / "tmp")));
  EXPECT_TRUE(dir->remove_tree("tmp")) << "none there is fine";
  f.expect_outside_whole();
}

TEST(Beneath, AnAppendLogIsKeptWhenItIsOursAndReplacedWhenShared) {
  Planted f;
  auto dir = Dir::open(f.inside);
  ASSERT_TRUE(dir);
  // The first call creates the log and the second must add to it, which gives "lineline".
  ASSERT_TRUE(write_line(dir->open_append("app.log", 0600)));
  ASSERT_TRUE(write_line(dir->open_append("app.log", 0600)));
  EXPECT_EQ(slurp(f.inside / "app.log"), "lineline");
  // A second link made later (someone's hard link kept to read it) means a fresh log.
  sfs::create_hard_link(f.inside / "app.log", f.root / "outside" / "copy");
  // The log now has two links, so open_append must start a new file under the name. The old one
  // lives on as the copy with its 8 characters, and the new one holds just these 4.
  ASSERT_TRUE(write_line(dir->open_append("app.log", 0600)));
  EXPECT_EQ(slurp(f.inside / "app.log"), "line");
  EXPECT_EQ(slurp(f.root / "outside" / "copy"), "lineline");
}

TEST(Beneath, ModesAreExactWhateverTheUmask) {
  Planted f;
  // The umask belongs to the whole process, so the old value is kept and put back before the
  // checks.
  mode_t old = ::umask(0002);
  auto dir = Dir::make(f.root / "node" / "state", 0700);
  ASSERT_TRUE(dir) << dir.error().message;
  auto sub = dir->make_folder("store/tmp", 0700);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->write_atomic("policy.part", "p", 0600));
  ASSERT_TRUE(dir->create("fresh", 0600));
  ::umask(old);
  // The type of the list comes from its first element, which is why only that one spells out
  // std::pair. "store" is just a step on the way to "store/tmp" and must still get the requested
  // 0700.
  for (auto [p, want] : {std::pair{f.root / "node" / "state", 0700u}, {f.root / "node" / "state" / "store", 0700u},
                         {f.root / "node" / "state" / "store" / "tmp", 0700u},
                         {f.root / "node" / "state" / "store" / "tmp" / "policy.part", 0600u},
                         {f.root / "node" / "state" / "fresh", 0600u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, want) << p;
  }
}

TEST(Beneath, ReadAndStatSeeWhatIsThere) {
  Planted f;
  auto dir = Dir::open(f.inside);
  ASSERT_TRUE(dir);
  EXPECT_FALSE(dir->stat("none"));
  auto missing = dir->read("none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error, ENOENT);
  EXPECT_FALSE(dir->write_atomic("a/../b", "x"));
  ASSERT_TRUE(dir->make_folder("a"));
  ASSERT_TRUE(dir->write_atomic("a/b", "hello"));
  EXPECT_EQ(dir->read("a/b").value(), "hello");
  // "hello" has 5 bytes and the limit is 4. The read must fail with EFBIG and not return a
  // shortened text.
  EXPECT_EQ(dir->read("a/b", 4).error().os_error, EFBIG);
  sfs::create_symlink(f.secret, f.inside / "link");
  auto st = dir->stat("link");
  ASSERT_TRUE(st);
  // stat describes the link itself, not the file it leads to.
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  auto folder = dir->read("a");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().os_error, EISDIR);
}

}  // namespace
}  // namespace quelvo::fs
