/*
 * Exercises the file helpers on real temporary folders: the life of an AtomicFile from create to
 * commit, what remains when it is dropped or cannot be created, and the moving and sweeping of
 * files. The checks look at the disk as well as the returned results, since the state left after a
 * failure is part of the contract.
 */
#include "quelvo/store_holder/files.h"

#include "test_support.h"

namespace quelvo::store_holder {
namespace {
using testing::read_all;
using testing::TempDir;
using testing::write_file;

TEST(AtomicFile, WritesWholeAndRefusesMisuse) {
  TempDir d;
  auto f = AtomicFile::create(d.path() / "sub" / "target", d.path() / "tmp", "policy");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->temp_path(), d.path() / "tmp" / "policy.part");
  ASSERT_TRUE(f->write("hello"));
  // Before commit the bytes exist only in the part file, though the target's folder has already
  // been made.
  EXPECT_FALSE(std::filesystem::exists(d.path() / "sub" / "target"));
  ASSERT_TRUE(f->commit());
  EXPECT_EQ(read_all(d.path() / "sub" / "target"), "hello");
  // The part file was renamed, not copied, so its name is gone.
  EXPECT_FALSE(std::filesystem::exists(f->temp_path()));
  auto again = f->commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "AtomicFile zatwierdzony dwa razy");
  auto late = f->write("x");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "AtomicFile użyty po commit");
}

TEST(AtomicFile, DroppedLeavesPartAndTargetUntouched) {
  TempDir d;
  write_file(d.path() / "target", "old");
  {
    auto f = AtomicFile::create(d.path() / "target", d.path() / "tmp", "op-result");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("new"));
  }
  EXPECT_EQ(read_all(d.path() / "target"), "old");
  EXPECT_TRUE(std::filesystem::exists(d.path() / "tmp" / "op-result.part"));
}

TEST(WriteAtomic, UncreatableTmpFolderLeavesTarget) {
  TempDir d;
  write_file(d.path() / "target", "old");
  write_file(d.path() / "blocker", "a file where a folder should be");
  auto r = write_atomic(d.path() / "target", d.path() / "blocker" / "tmp", "policy", "new");
  ASSERT_FALSE(r);
  // A path that runs through a regular file fails with ENOTDIR, before the target is touched.
  EXPECT_EQ(r.error().kind_id(), "NotADirectory");
  EXPECT_EQ(read_all(d.path() / "target"), "old");
}

TEST(DurableRename, MovesIntoNewFolder) {
  TempDir d;
  write_file(d.path() / "tmp" / "x.part", "unit");
  ASSERT_TRUE(durable_rename(d.path() / "tmp" / "x.part", d.path() / "ab" / "x"));
  EXPECT_EQ(read_all(d.path() / "ab" / "x"), "unit");
  // A missing source is an error even though the destination folder exists.
  EXPECT_FALSE(durable_rename(d.path() / "tmp" / "gone", d.path() / "ab" / "y"));
}

TEST(SweepFolder, RemovesUnkeptFilesAndCountsThem) {
  TempDir d;
  write_file(d.path() / "keep.me", "12345");
  write_file(d.path() / "drop.part", "123");
  std::filesystem::create_directories(d.path() / "sub");
  // Only the 3 bytes of drop.part count; the kept file and the folder, which unlink does not
  // remove, add nothing.
  EXPECT_EQ(sweep_folder(d.path(), {"keep.me"}), 3u);
  EXPECT_TRUE(std::filesystem::exists(d.path() / "keep.me"));
  EXPECT_FALSE(std::filesystem::exists(d.path() / "drop.part"));
  EXPECT_TRUE(std::filesystem::exists(d.path() / "sub"));
  EXPECT_EQ(sweep_folder(d.path() / "absent", {}), 0u);
  EXPECT_TRUE(sync_folder(d.path()));
}

TEST(IoError, KindsInWordsAndIdentifiers) {
  EXPECT_EQ(IoError::from_errno(ENOSPC, "w").kind_words(), "no storage space");
  EXPECT_EQ(IoError::from_errno(EACCES, "w").kind_id(), "PermissionDenied");
  EXPECT_EQ(IoError::from_errno(EACCES, "w").kind_words(), "permission denied");
}

}  // namespace
}  // namespace quelvo::store_holder
