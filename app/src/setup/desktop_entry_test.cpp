/*
 * Runs the registration against temporary data and config folders and compares the resulting
 * mimeapps.list as a whole text, once starting from an existing list and once from none.
 */
#include "setup/desktop_entry.h"

#include <gtest/gtest.h>
#include <quelvo/base/atomic_file.h>

#include <fstream>

namespace quelvo::app::desktop {
namespace {

namespace fs = std::filesystem;

TEST(DesktopEntry, RegistersTheSchemeAndKeepsOtherDefaults) {
  // mkdtemp replaces the XXXXXX in place, so the template has to be a writable string.
  std::string tmpl = (fs::temp_directory_path() / "entry-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  // Just `config` exists beforehand; `data/applications` has to be made by the registration.
  fs::create_directories(dir / "config");
  std::ofstream(dir / "config" / "mimeapps.list")
      << "[Added Associations]\ntext/plain=a.desktop;\n[Default Applications]\nx-scheme-handler/quelvo=old.desktop\n"
         "text/html=b.desktop\n";
  ASSERT_TRUE(register_scheme_handler("/opt/q/quelvo app", dir / "data", dir / "config"));
  std::string entry = *quelvo::fs::read_file(dir / "data" / "applications" / "quelvo-app-ui.desktop");
  // The path holds a space: without the quotes the Exec line would split it into two arguments.
  EXPECT_NE(entry.find("Exec=\"/opt/q/quelvo app\" %u\n"), std::string::npos);
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/quelvo;\n"), std::string::npos);
  // The new default stands where the old one stood, ahead of text/html, and the other group is
  // untouched.
  EXPECT_EQ(*quelvo::fs::read_file(dir / "config" / "mimeapps.list"),
            "[Added Associations]\ntext/plain=a.desktop;\n[Default Applications]\n"
            "x-scheme-handler/quelvo=quelvo-app-ui.desktop\ntext/html=b.desktop\n");
  // A second registration changes nothing.
  ASSERT_TRUE(register_scheme_handler("/opt/q/quelvo app", dir / "data", dir / "config"));
  EXPECT_EQ(*quelvo::fs::read_file(dir / "config" / "mimeapps.list"),
            "[Added Associations]\ntext/plain=a.desktop;\n[Default Applications]\n"
            "x-scheme-handler/quelvo=quelvo-app-ui.desktop\ntext/html=b.desktop\n");
  fs::remove_all(dir);
}

TEST(DesktopEntry, StartsAListWhenThereIsNone) {
  std::string tmpl = (fs::temp_directory_path() / "entry-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  // Here neither folder exists, and the missing list counts as an empty text.
  ASSERT_TRUE(register_scheme_handler("/q", dir / "data", dir / "config"));
  EXPECT_EQ(*quelvo::fs::read_file(dir / "config" / "mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/quelvo=quelvo-app-ui.desktop\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quelvo::app::desktop
