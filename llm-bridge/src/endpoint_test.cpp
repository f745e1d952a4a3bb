/*
 * Checks which endpoint texts and launch tokens are accepted and pins the exact wording of the
 * errors. Most cases are table rows run through check_sidecar_addr or launch_token_well_formed,
 * with the boundary values of ports and token length among them.
 */
#include <gtest/gtest.h>

#include <string>

#include "quelvo/llm_bridge/llm_bridge.h"

namespace quelvo::llm_bridge {
namespace {

// The ending for texts that parsed but name another address. Rows without it fail earlier, in
// parsing, so the table also shows at which step each text is refused.
constexpr std::string_view kNotLoopback =
    " is not a loopback address; the inference sidecar is only ever reached on 127.0.0.1";

TEST(SidecarEndpoint, LoopbackLiteralsPass) {
  struct Case {
    std::string_view text;
    std::string canonical;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1:0", 0},
      {"127.8.9.10:5000", "127.8.9.10:5000", 5000},
      {"127.255.255.255:65535", "127.255.255.255:65535", 65535},
      {"[::1]:5000", "[::1]:5000", 5000},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80", 80},
  };
  for (const auto& c : cases) {
    auto a = check_sidecar_addr(c.text);
    // The message after << is evaluated only when the assertion fails, so error() is not called on
    // a good result.
    ASSERT_TRUE(a) << c.text << ": " << a.error().text();
    EXPECT_EQ(a->text(), c.canonical) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
}

TEST(SidecarEndpoint, RefusalsQuoteTheTextOrTheCanonicalAddress) {
  struct Case {
    std::string_view text;
    std::string shown;  // the whole displayed error
  };
  const Case cases[] = {
      {"localhost:5000", "bad sidecar endpoint: localhost:5000 is not a host:port address"},
      {"127.0.0.1", "bad sidecar endpoint: 127.0.0.1 is not a host:port address"},
      {" 127.0.0.1:5000", "bad sidecar endpoint:  127.0.0.1:5000 is not a host:port address"},
      {"127.0.0.1:5000 ", "bad sidecar endpoint: 127.0.0.1:5000  is not a host:port address"},
      {"127.0.0.1:65536", "bad sidecar endpoint: 127.0.0.1:65536 is not a host:port address"},
      {"127.0.0.1:+80", "bad sidecar endpoint: 127.0.0.1:+80 is not a host:port address"},
      {"127.0.0.1:", "bad sidecar endpoint: 127.0.0.1: is not a host:port address"},
      {"127.1:80", "bad sidecar endpoint: 127.1:80 is not a host:port address"},
      {"::1:5000", "bad sidecar endpoint: ::1:5000 is not a host:port address"},
      {"[::1]5000", "bad sidecar endpoint: [::1]5000 is not a host:port address"},
      {"[fe80::1%lo]:5000", "bad sidecar endpoint: [fe80::1%lo]:5000 is not a host:port address"},
      {"", "bad sidecar endpoint:  is not a host:port address"},
      {"10.0.0.1:5000", "bad sidecar endpoint: 10.0.0.1:5000" + std::string(kNotLoopback)},
      {"0.0.0.0:5000", "bad sidecar endpoint: 0.0.0.0:5000" + std::string(kNotLoopback)},
      {"[::2]:5000", "bad sidecar endpoint: [::2]:5000" + std::string(kNotLoopback)},
      {"[::ffff:127.0.0.1]:5000", "bad sidecar endpoint: [::ffff:127.0.0.1]:5000" + std::string(kNotLoopback)},
      {"[0::0:2]:7", "bad sidecar endpoint: [::2]:7" + std::string(kNotLoopback)},
  };
  for (const auto& c : cases) {
    auto a = check_sidecar_addr(c.text);
    ASSERT_FALSE(a) << "passed: " << c.text;
    EXPECT_EQ(a.error().kind, LlmBridgeError::Kind::bad_endpoint) << c.text;
    EXPECT_EQ(a.error().text(), c.shown);
  }
}

TEST(SidecarEndpoint, EachKindShowsItsPrefix) {
  using K = LlmBridgeError::Kind;
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((LlmBridgeError{K::bad_endpoint, "x"}).text(), "bad sidecar endpoint: x");
  EXPECT_EQ((LlmBridgeError{K::unreachable, "x"}).text(), "inference sidecar unreachable: x");
  EXPECT_EQ((LlmBridgeError{K::connection_failed, "x"}).text(), "inference sidecar connection failed: x");
  EXPECT_EQ((LlmBridgeError{K::protocol, "x"}).text(), "inference sidecar protocol error: x");
}

TEST(LaunchToken, LettersDigitsDashAndUnderscoreUpTo512) {
  struct Case {
    std::string token;
    bool well_formed;
  };
  // 512 characters pass and 513 do not. The string with a NUL needs its length of 3 given, or it
  // would end at "a" and be accepted. Bytes above 0x7F fail even when they form a valid UTF-8
  // letter.
  const Case cases[] = {
      {"a", true},
      {"az-AZ_09", true},
      {std::string(512, 'a'), true},
      {"", false},
      {std::string(513, 'a'), false},
      {"a.b", false},
      {"a b", false},
      {" tok", false},
      {"tok\n", false},
      {std::string("a\0b", 3), false},
      {"\xC3\xA9", false},
      {"tok\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_token_well_formed(c.token), c.well_formed) << c.token;
}

}  // namespace
}  // namespace quelvo::llm_bridge
