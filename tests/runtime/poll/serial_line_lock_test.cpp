// The serial link takes its line exclusively: a second link on the same
// line, in this process or another, is refused with the holder named,
// before it has touched the line's settings; closing the first lets it go.
#include "poll/serial_line_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/lock_holder.h"
#include "poll/modbus_link.h"
#include "sim/qv520_simulator.h"
#include "sim/register_image.h"
#include "support/temp_folder.h"

namespace {

using smd::poll::ModbusLink;

TEST(SerialLineLock, ASecondLinkOnTheLineIsRefusedUntilTheFirstClosesIt) {
  TempFolder folder;
  const auto simulator = smd::sim::QV520Simulator::serve_pty(
      smd::sim::RegisterImage::load(std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json"),
      1, folder.file("line"));
  smd::config::SerialLine line;
  line.port = folder.file("line");
  line.baud = 9600;
  std::unique_ptr<ModbusLink> first = ModbusLink::rtu(line, 0);
  first->connect();
  EXPECT_EQ(smd::poll::serial_line_user(line.port), smd::base::describe_process(getpid()));

  std::unique_ptr<ModbusLink> second = ModbusLink::rtu(line, 0);
  try {
    second->connect();
    FAIL() << "a second link opened a line the first holds";
  } catch (const smd::base::TransportError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "serial port " + line.port + ": in use by pid " + std::to_string(getpid()), 0),
              0u)
        << e.what();
  }
  EXPECT_FALSE(second->connected());
  // The refused link left the line as it was: the first still polls it.
  std::vector<std::uint16_t> registers(2);
  EXPECT_TRUE(first->read_holding_registers({1, 500, 1, 0}, 0x0101, 2, registers.data()).ok());

  first->close();
  EXPECT_EQ(smd::poll::serial_line_user(line.port), std::nullopt);
  second->connect();
  EXPECT_TRUE(second->connected());
  EXPECT_TRUE(second->read_holding_registers({1, 500, 1, 0}, 0x0101, 2, registers.data()).ok());

  // Shared on purpose, a link opens next to the holder.
  std::unique_ptr<ModbusLink> beside = ModbusLink::rtu(line, 0);
  beside->share_line(true);
  if (geteuid() == 0) {
    beside->connect();
    EXPECT_TRUE(beside->connected());
  }
}

}  // namespace
