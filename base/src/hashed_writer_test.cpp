#include "quelvo/base/hashed_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "quelvo/base/atomic_file.h"

namespace quelvo::fs {
namespace {

struct Folder {
  std::filesystem::path path;
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quelvo-hashed-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

// Bytes that differ from one place to the next, so a piece written or hashed
// twice, out of order or from the wrong buffer shows.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 4093) & 0xff);
  return s;
}

TEST(HashedWriter, GathersWritesAndHashesEveryPieceInOrderFromTheGivenOffset) {
  Folder dir;
  const auto file = dir.path / "body";
  const std::string head = "kept head";
  ASSERT_TRUE(write_synced(file, head));
  // Pieces of every size up to a whole buffer, more than the two buffers and
  // past a writeback step.
  const std::string body = pattern(HashedWriter::kWritebackStep + 3 * HashedWriter::kBuffer + 17, 7);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, static_cast<off_t>(head.size()), SEEK_SET), static_cast<off_t>(head.size()));
  crypto::Sha256 hash;
  {
    HashedWriter writer(fd, head.size(), hash);
    std::size_t at = 0;
    for (std::size_t piece = 1; at < body.size(); piece = piece * 3 + 1) {
      const std::size_t n = std::min({piece, writer.buffer().size(), body.size() - at});
      std::memcpy(writer.buffer().data(), body.data() + at, n);
      ASSERT_TRUE(writer.commit(n));
      at += n;
    }
    EXPECT_EQ(writer.committed(), body.size());
    ASSERT_TRUE(writer.finish());
    ASSERT_TRUE(writer.finish());  // nothing left: nothing written twice
  }
  ::close(fd);
  EXPECT_EQ(hash.finish(), crypto::sha256(crypto::bytes_of(body)));
  EXPECT_EQ(read_file(file).value(), head + body);
}

TEST(HashedWriter, AFailedWriteAnswersItsErrorAndHashesNothing) {
  Folder dir;
  const auto file = dir.path / "body";
  ASSERT_TRUE(write_synced(file, ""));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  crypto::Sha256 hash;
  {
    HashedWriter writer(fd, 0, hash);
    std::memcpy(writer.buffer().data(), "abc", 3);
    ASSERT_TRUE(writer.commit(3));  // gathered, not written yet
    auto w = writer.finish();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), EBADF);
  }
  ::close(fd);
  EXPECT_EQ(hash.finish(), crypto::sha256(crypto::bytes_of("")));
}

}  // namespace
}  // namespace quelvo::fs
