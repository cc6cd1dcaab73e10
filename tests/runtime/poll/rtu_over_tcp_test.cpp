// Modbus RTU frames over TCP against a slave of another make: pymodbus's TCP
// server with its RTU framer (tests/support/pymodbus_peer.h), the kind of
// peer a serial device server or RTU gateway puts on the network. The link
// reads its registers bit for bit. (smd-host's commands against the same
// peer: tests/process/rtu_over_tcp_host_test.cpp.)
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "poll/modbus_link.h"
#include "support/pymodbus_peer.h"

namespace {

using smd::poll::ModbusLink;
using smd::poll::RequestPolicy;

TEST(RtuOverTcpPeer, TheLinkReadsAnotherMakesSlaveBitForBit) {
  PymodbusPeer peer({"9", "0x0010=0", "0x0011=1", "0x0012=0x7FFF", "0x0013=0x8000", "0x0014=0xFFFF",
                     "0x0015=0x1234", "0x0016=0xA55A"});
  ASSERT_NE(peer.port(), 0) << "pymodbus peer did not start";
  std::unique_ptr<ModbusLink> link = ModbusLink::rtu_over_tcp("127.0.0.1", peer.port(), 0);
  link->connect(2000);
  std::vector<std::uint16_t> registers(7);
  const smd::poll::ReadResult read =
      link->read_holding_registers(RequestPolicy{9, 1000, 0, 0}, 0x0010, 7, registers.data());
  ASSERT_TRUE(read.ok()) << smd::poll::modbus_error_text(read.error);
  EXPECT_EQ(registers, (std::vector<std::uint16_t>{0, 1, 0x7FFF, 0x8000, 0xFFFF, 0x1234, 0xA55A}));

  // A slave the gateway's line does not have: no answer, and the read after
  // it is answered, not confused with anything left over.
  const smd::poll::ReadResult stranger =
      link->read_holding_registers(RequestPolicy{10, 300, 0, 0}, 0x0010, 7, registers.data());
  EXPECT_EQ(stranger.error, ETIMEDOUT);
  std::vector<std::uint16_t> again(2);
  const smd::poll::ReadResult after =
      link->read_holding_registers(RequestPolicy{9, 1000, 0, 0}, 0x0014, 2, again.data());
  ASSERT_TRUE(after.ok()) << smd::poll::modbus_error_text(after.error);
  EXPECT_EQ(again, (std::vector<std::uint16_t>{0xFFFF, 0x1234}));
}

}  // namespace
