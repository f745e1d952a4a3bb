#include "web_view.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quelvo::render_host {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "render-host-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(EnsurePrivateFolder, CreatesWithParentsOrNarrowsAnExistingFolder) {
  TempDir dir;
  fs::path made = dir.path() / "a" / "b";
  ASSERT_TRUE(ensure_private_folder(made.string()));
  EXPECT_EQ(mode_of(made), 0700u);

  fs::path open = dir.path() / "open";
  fs::create_directory(open);
  chmod(open.c_str(), 0755);
  ASSERT_TRUE(ensure_private_folder(open.string()));
  EXPECT_EQ(mode_of(open), 0700u);
}

TEST(EnsurePrivateFolder, RefusesWhatIsNotARealFolder) {
  TempDir dir;
  fs::path file = dir.path() / "file";
  std::ofstream(file) << "x";
  fs::path link = dir.path() / "link";
  fs::create_directory(dir.path() / "target");
  fs::create_directory_symlink(dir.path() / "target", link);

  auto on_file = ensure_private_folder(file.string());
  ASSERT_FALSE(on_file);
  EXPECT_NE(on_file.error().find(file.string()), std::string::npos);
  auto on_link = ensure_private_folder(link.string());
  ASSERT_FALSE(on_link);
  EXPECT_NE(on_link.error().find("not a folder"), std::string::npos);
}

TEST(RenderUserDataFolder, EnvironmentWinsWhenValidElsePerUserFallback) {
  TempDir cache;
  setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  const std::string fallback = cache.path().string() + "/quelvo-render-host";

  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    std::string path;
    bool from_environment;
  };
  const Case cases[] = {
      {"set", "/srv/profile", "/srv/profile", true},
      {"empty is passed on", "", "", true},
      {"not UTF-8", "/srv/\xff", fallback, false},
      {"unset", nullptr, fallback, false},
  };
  for (const Case& c : cases) {
    if (c.value != nullptr) {
      setenv("RENDER_HOST_USER_DATA_DIR", c.value, 1);
    } else {
      unsetenv("RENDER_HOST_USER_DATA_DIR");
    }
    UserDataFolder f = render_user_data_folder();
    EXPECT_EQ(f.path, c.path) << c.name;
    EXPECT_EQ(f.from_environment, c.from_environment) << c.name;
  }
}

TEST(ErrorRecord, NamesDomainCodeAndQuotedMessage) {
  GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, "Could not \"connect\"");
  EXPECT_EQ(error_record(e), "Error { code: g-io-error-quark(39), message: \"Could not \\\"connect\\\"\" }");
  g_error_free(e);
}

TEST(WebErrorStatus, LoadFailuresMapToTheWindowsNumbers) {
  struct Case {
    GQuark domain;
    int code;
    int status;
  };
  const Case cases[] = {
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, 14},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, 12},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, 7},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, 10},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, 13},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, 5},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, 0},
  };
  for (const Case& c : cases) {
    GError* e = g_error_new_literal(c.domain, c.code, "x");
    EXPECT_EQ(web_error_status(e), c.status) << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(e);
  }
}

}  // namespace
}  // namespace quelvo::render_host
