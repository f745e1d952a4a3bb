#include "boot_script.h"

#include <gtest/gtest.h>

#include <string>

#include "embedded_text.h"
#include "quelvo/bundle_spec/boot_source.h"

namespace {

using quelvo::json::Value;
using namespace quelvo::node_host;

std::string boot_source(Value caps, std::optional<Value> session) {
  quelvo::bundle_spec::BootData data{"split.bundle", std::move(caps), std::move(session), {}, std::nullopt};
  return quelvo::bundle_spec::build_boot_source(data, {embedded::capability_surface_js(), embedded::bootstrap_js()});
}

// The build made a cache for both scripts: without one every start compiles.
TEST(BootScript, TheProgramCarriesTheScriptsCompiled) {
  EXPECT_FALSE(embedded::capability_surface_cache().empty());
  EXPECT_FALSE(embedded::bootstrap_cache().empty());
}

// The fixed scripts are found whatever the data holds, and the pieces joined
// are the boot source exactly; the data pieces run without a cache.
TEST(BootScript, TheBootSourceSplitsAtItsTwoScripts) {
  // Data that quotes the scripts' own openings and the installer's ending.
  Value tricky = Value::object().set(
      "note", Value::from_string(std::string(embedded::capability_surface_js().substr(0, 200)) + "})();\n/* " +
                                 std::string(embedded::bootstrap_js().substr(0, 200))));
  for (const std::string& source : {boot_source(quelvo::bundle_spec::runtime_caps_json({}), std::nullopt),
                                    boot_source(Value::object().set("privileged", Value::from_bool(true)), tricky)}) {
    auto pieces = split_boot_source(source, embedded::capability_surface_js(), "S", embedded::bootstrap_js(), "B");
    ASSERT_EQ(pieces.size(), 4u);
    std::string joined;
    for (const BootPiece& p : pieces) joined += p.text;
    EXPECT_EQ(joined, source);
    EXPECT_EQ(pieces[1].text, embedded::capability_surface_js());
    EXPECT_EQ(pieces[3].text, embedded::bootstrap_js());
    EXPECT_EQ(pieces[0].cache, "");
    EXPECT_EQ(pieces[1].cache, "S");
    EXPECT_EQ(pieces[2].cache, "");
    EXPECT_EQ(pieces[3].cache, "B");
  }
}

// Anything else runs whole, without a cache: a cache is only ever read for
// the exact text it was made from.
TEST(BootScript, AnyOtherSourceRunsWhole) {
  const std::string real = boot_source(quelvo::bundle_spec::runtime_caps_json({}), std::nullopt);
  const std::string surface(embedded::capability_surface_js()), bootstrap(embedded::bootstrap_js());
  const std::size_t at = real.find(surface);
  ASSERT_NE(at, std::string::npos);
  for (const std::string& source : {
           std::string("console.log(1);"),
           "var shared = 1;\n" + real.substr(at),                              // not the data prelude
           real.substr(0, at) + surface + "var shared = 1;\n" + bootstrap,     // not the installer
           real + "\n",                                                        // the bootstrap not last
           real.substr(0, at) + surface.substr(1) + real.substr(at + surface.size()),  // a changed surface
       }) {
    auto pieces = split_boot_source(source, surface, "S", bootstrap, "B");
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].text, source);
    EXPECT_EQ(pieces[0].cache, "");
  }
}

}  // namespace
