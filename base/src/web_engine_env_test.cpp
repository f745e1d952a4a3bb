/*
 * Calls keep_shader_cache_safe on real folders and checks three things together: the result, the
 * environment variables and the state of the index on the disk. The environment and the record of
 * set names belong to the whole process, so the tests unset each variable before the next call;
 * one left behind would be taken for a person's own set-up. The failure cases cover a file in the
 * way, a FIFO, a link, too little room and a full disk.
 */
#include "quelvo/base/web_engine_env.h"

#include <gtest/gtest.h>
#include <quelvo/testing/small_tmpfs.h>
#include <quelvo/testing/temp_dir.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace quelvo::web_engine {
namespace {

namespace fs = std::filesystem;
constexpr const char* kDisable = "MESA_SHADER_CACHE_DISABLE";
constexpr const char* kDir = "MESA_SHADER_CACHE_DIR";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Whether every byte of the file has its block on the disk.
bool allocated_in_full(const fs::path& file) {
  struct stat st {};
  // The size alone would also pass for a sparse file. st_blocks counts units of 512 bytes whatever
  // the block size of the file system, so the product shows the space really taken.
  return ::stat(file.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(kShaderCacheIndexBytes) &&
         static_cast<std::uint64_t>(st.st_blocks) * 512 >= kShaderCacheIndexBytes;
}

TEST(ShaderCache, APersonsOwnSetUpIsKept) {
  struct Case {
    const char* name;
    const char* var;
    const char* value;
  };
  const Case cases[] = {
      {"their own folder", kDir, "/fast/cache"},
      {"the older name of the folder", "MESA_GLSL_CACHE_DIR", "/fast/cache"},
      {"a single-file cache", "MESA_DISK_CACHE_SINGLE_FILE", "1"},
      {"asked on", kDisable, "false"},
      {"asked off", kDisable, "1"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    ::setenv(c.var, c.value, 1);
    const ShaderCache got = keep_shader_cache_safe(dir.path() / "shaders");
    EXPECT_EQ(got.where, ShaderCache::Where::persons_own) << c.name;
    EXPECT_EQ(env(c.var), std::string(c.value)) << c.name;
    // Names stay in the record for the life of the process, so this holds for kDir and kDisable
    // only while no earlier test has made the code set them. That is why the order of the tests
    // matters here.
    EXPECT_FALSE(set_for_the_web_engine(c.var)) << c.name;
    // The early return comes before any folder is made.
    EXPECT_FALSE(fs::exists(dir.path() / "shaders")) << c.name;
    ::unsetenv(c.var);
  }
}

// The driver maps the index and stores into it: every byte of it is on the
// disk before the engine starts, whatever was there before.
TEST(ShaderCache, TheIndexIsAllocatedInFullInAFolderOfItsOwn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& cache)> before;
  };
  const Case cases[] = {
      {"a first start", [](const fs::path&) {}},
      {"a sparse index of the driver's size",
       [](const fs::path& cache) {
         fs::create_directories(cache);
         std::ofstream(cache / "index").close();
         // Growing the file this way sets its size without writing data, so the index looks
         // complete to a size check while its blocks are missing.
         fs::resize_file(cache / "index", kShaderCacheIndexBytes);
       }},
      {"an index of another size",
       [](const fs::path& cache) {
         fs::create_directories(cache);
         std::ofstream(cache / "index").close();
         fs::resize_file(cache / "index", 4096);
       }},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const fs::path folder = dir.path() / "shaders";
    c.before(folder / "mesa_shader_cache");
    // A room of 0 switches off the free-space check, so the result does not depend on the disk of
    // the machine.
    const ShaderCache got = keep_shader_cache_safe(folder, 0);
    EXPECT_EQ(got.where, ShaderCache::Where::folder) << c.name << ": " << got.why_off;
    EXPECT_EQ(env(kDir), folder.string()) << c.name;
    EXPECT_EQ(env(kDisable), std::nullopt) << c.name;
    EXPECT_TRUE(set_for_the_web_engine(kDir)) << c.name;
    EXPECT_TRUE(allocated_in_full(folder / "mesa_shader_cache" / "index")) << c.name;
    ::unsetenv(kDir);
  }
}

// Where the cache cannot be kept safely, it is off for that start, and the
// reason is given.
TEST(ShaderCache, OffWhereItCannotBeKeptSafely) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "a-file").close();
  fs::create_directories(dir.path() / "fifo" / "mesa_shader_cache");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo" / "mesa_shader_cache" / "index").c_str(), 0600), 0);
  fs::create_directories(dir.path() / "link" / "mesa_shader_cache");
  // The target does not exist. An open that followed the link would create it, which the check
  // after the loop would notice.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link" / "mesa_shader_cache" / "index");
  struct Case {
    const char* name;
    fs::path folder;
    std::uint64_t room;
    const char* why;
  };
  // The cases fail at successive steps: making the folder, opening the index or checking its type,
  // and measuring the room. No disk has ~0ull bytes free, so the last one fails anywhere.
  const Case cases[] = {
      {"a file where the folder goes", dir.path() / "a-file", 0, "cannot make"},
      {"a FIFO at the index: no wait", dir.path() / "fifo", 0, "is not a file"},
      {"a link at the index: not followed", dir.path() / "link", 0, "cannot open"},
      {"less room than asked", dir.path() / "room", ~0ull, "MiB free under"},
  };
  for (const Case& c : cases) {
    const ShaderCache got = keep_shader_cache_safe(c.folder, c.room);
    EXPECT_EQ(got.where, ShaderCache::Where::off) << c.name;
    // Only a part of the reason is compared, as the rest holds paths and system messages that
    // vary.
    EXPECT_NE(got.why_off.find(c.why), std::string::npos) << c.name << ": " << got.why_off;
    EXPECT_EQ(env(kDisable), "true") << c.name;
    EXPECT_TRUE(set_for_the_web_engine(kDisable)) << c.name;
    EXPECT_EQ(env(kDir), std::nullopt) << c.name;
    ::unsetenv(kDisable);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(ShaderCache, AFullDiskTurnsItOffAndAnIndexMadeBeforeStaysWhole) {
  testing::SmallTmpfs disk(8u << 20);
  // Where the small file system cannot be set up, the test is skipped rather than failed.
  if (!disk.ok()) GTEST_SKIP() << disk.why_not();
  const fs::path early = disk.path() / "early";
  // This call has to come before fill(), as its index must get its blocks while there is room. The
  // variable it sets is removed again, or the second call would stop at persons_own.
  ASSERT_EQ(keep_shader_cache_safe(early, 1u << 20).where, ShaderCache::Where::folder);
  ::unsetenv(kDir);
  disk.fill();
  const ShaderCache late = keep_shader_cache_safe(disk.path() / "late", 1u << 20);
  EXPECT_EQ(late.where, ShaderCache::Where::off);
  EXPECT_EQ(env(kDisable), "true");
  ::unsetenv(kDisable);
  // Stores into the index made while there was room need no new block.
  EXPECT_TRUE(allocated_in_full(early / "mesa_shader_cache" / "index"));
}

}  // namespace
}  // namespace quelvo::web_engine
