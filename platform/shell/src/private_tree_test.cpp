#include "private_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace quelvo::shell {
namespace {

namespace stdfs = std::filesystem;

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The watch runs on a thread of its own; this only gives it time to look.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return cond();
}

TEST(PrivateTree, TightensWhatIsThereAndWhatAppearsLater) {
  std::string tmpl = (stdfs::temp_directory_path() / "private-tree-XXXXXX").string();
  const stdfs::path dir = ::mkdtemp(tmpl.data());
  const stdfs::path root = dir / "webview";
  // An earlier run left it open to everyone, and a link that must not be followed.
  stdfs::create_directories(root / "localstorage");
  std::ofstream(root / "localstorage" / "old.localstorage") << "x";
  std::ofstream(dir / "elsewhere") << "x";
  ::chmod((dir / "elsewhere").c_str(), 0644);
  stdfs::create_symlink(dir / "elsewhere", root / "link");
  for (const auto& p : {root, root / "localstorage"}) ::chmod(p.c_str(), 0755);
  ::chmod((root / "localstorage" / "old.localstorage").c_str(), 0644);

  auto kept = PrivateTree::start(root);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "localstorage"), 0700u);
  EXPECT_EQ(mode_of(root / "localstorage" / "old.localstorage"), 0600u);
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0644u) << "a link was followed";

  // Made later, the way the web view's processes make them (umask 022).
  const mode_t old = ::umask(022);
  stdfs::create_directories(root / "storage" / "deep");
  std::ofstream(root / "storage" / "deep" / "db.sqlite-wal") << "x";
  std::ofstream(root / "localstorage" / "new.localstorage") << "x";
  ::umask(old);
  EXPECT_TRUE(eventually([&] { return mode_of(root / "storage") == 0700u && mode_of(root / "storage" / "deep") == 0700u; }));
  EXPECT_TRUE(eventually([&] { return mode_of(root / "storage" / "deep" / "db.sqlite-wal") == 0600u; }));
  EXPECT_TRUE(eventually([&] { return mode_of(root / "localstorage" / "new.localstorage") == 0600u; }));

  kept->reset();  // the watch ends with it
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace quelvo::shell
