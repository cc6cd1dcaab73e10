// The allowance of what a broker may send a publisher that subscribes to
// nothing.
#include "publish/incoming_allowance.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct AllowanceCase {
  std::uint64_t received, packets;
  std::int64_t elapsed_s;
  bool allowed;
};

TEST(IncomingAllowance, CutsOffWhatNoPublisherIsSent) {
  const smd_runtime::IncomingAllowance allowance;
  const std::vector<AllowanceCase> cases = {
      {4, 1, 0, true},                            // a CONNACK
      {600 * 1024, 0, 0, true},                   // a TLS handshake with a long chain
      {(1u << 20) + 64 * 10002, 10000, 0, true},  // ten thousand PUBACKs in TLS records
      {(1u << 20) + 64 * 10003 + 1, 10000, 0, false},
      {(1u << 20) + 64 * 4 + 1, 1, 30, true},  // pings over a keep-alive
      {64u << 20, 1, 0, false},                // the start of a 260 MB PUBLISH
  };
  for (const AllowanceCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.received) + " bytes, " + std::to_string(c.packets) + " packets");
    EXPECT_EQ(allowance.allows(c.received, c.packets, c.elapsed_s, 30), c.allowed);
  }
}

}  // namespace
