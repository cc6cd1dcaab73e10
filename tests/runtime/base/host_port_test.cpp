/*
 * Runs a table of endpoint texts through the splitter and compares validity, host, port and
 * whether a colon was given.
 */
#include "base/host_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace smd::base {
namespace {

// For a refused text the loop stops after the validity check, so host, port and has_colon are
// placeholders there.
struct Case {
  const char* text;
  bool valid;
  const char* host;
  int port;
  bool has_colon;
};

// What every endpoint option reads; each then applies its own rule.
TEST(HostPort, SplitsEveryFormTheOptionsTake) {
  // ":9520" and "5020" both give an empty host; has_colon alone tells them apart. Port 0 passes,
  // 65536 does not, and "000001" is refused although its value would fit.
  const Case cases[] = {
      {"127.0.0.1:9520", true, "127.0.0.1", 9520, true},
      {"gateway.local:502", true, "gateway.local", 502, true},
      {"[::1]:9520", true, "::1", 9520, true},
      {":9520", true, "", 9520, true},
      {"5020", true, "", 5020, false},
      {"127.0.0.1:0", true, "127.0.0.1", 0, true},
      {"127.0.0.1:65535", true, "127.0.0.1", 65535, true},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {"127.0.0.1:http", false, "", 0, false},
      {"127.0.0.1:-1", false, "", 0, false},
      {"127.0.0.1:000001", false, "", 0, false},
      {"[::1]9520", false, "", 0, false},
      {"", false, "", 0, false},
  };
  for (const Case& c : cases) {
    const std::optional<HostPort> given = split_host_port(c.text);
    ASSERT_EQ(given.has_value(), c.valid) << c.text;
    if (!given) continue;
    EXPECT_EQ(given->host, c.host) << c.text;
    EXPECT_EQ(given->port, c.port) << c.text;
    EXPECT_EQ(given->has_colon, c.has_colon) << c.text;
  }
}

}  // namespace
}  // namespace smd::base
