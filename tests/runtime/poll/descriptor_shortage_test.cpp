// A TCP link whose process runs out of descriptors while it reconnects: the
// connection is dropped when every descriptor is taken, and the number the
// link let go of is taken by something else at once (as an accept() would).
// Another bus holds its own descriptor slot all along. The link must say
// what is wrong at once (not wait for a slot for good), and connect again
// once descriptors are free, however the numbers moved meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "poll/link_descriptors.h"
#include "poll/modbus_link.h"
#include "sim/qv520_simulator.h"
#include "sim/register_image.h"
#include "support/in_child.h"

namespace {

using smd::base::TransportError;
using smd::base::UniqueFd;
using smd::poll::LinkDescriptors;
using smd::poll::ModbusLink;
using smd::poll::RequestPolicy;
using smd::sim::QV520Simulator;
using smd::sim::RegisterImage;

// Every descriptor the process may still open, held until cleared.
std::vector<UniqueFd> take_every_descriptor() {
  std::vector<UniqueFd> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.emplace_back(fd);
  return taken;
}

std::string read_once(ModbusLink& link) {
  std::vector<std::uint16_t> registers(2);
  const smd::poll::ReadResult result =
      link.read_holding_registers(RequestPolicy{1, 500, 0, 0}, 0x0101, 2, registers.data());
  return result.ok() ? "" : smd::poll::modbus_error_text(result.error);
}

TEST(DescriptorShortage, ATcpLinkOutOfDescriptorsSaysSoAndConnectsAgainOnceTheyAreFree) {
  const std::string problem = in_child([]() -> std::string {
    std::unique_ptr<QV520Simulator> simulator = QV520Simulator::serve_tcp(
        RegisterImage::load(std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json"), 1,
        "127.0.0.1", 0);
    // Another bus keeps its connection (and descriptor slot) all along.
    std::unique_ptr<QV520Simulator> other = QV520Simulator::serve_tcp(
        RegisterImage::load(std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json"), 1,
        "127.0.0.1", 0);
    alarm(30);  // a link that waits for good ends the child, and so the test
    const rlimit limit{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "cannot lower the open-file limit";
    if (LinkDescriptors::reserve(2) != 2) return "no descriptor slots";
    std::unique_ptr<ModbusLink> keeps = ModbusLink::tcp("127.0.0.1", other->tcp_port(), 0);
    keeps->connect(1000);
    std::unique_ptr<ModbusLink> link = ModbusLink::tcp("127.0.0.1", simulator->tcp_port(), 0);
    link->connect(1000);
    if (std::string failed = read_once(*link); !failed.empty()) return "first read: " + failed;

    std::vector<UniqueFd> filler = take_every_descriptor();
    simulator->reopen_link();  // drops the connection: the next read fails and closes it
    // The simulator's side of the connection was one of this process's.
    std::vector<UniqueFd> more = take_every_descriptor();
    if (read_once(*link).empty()) return "a read on a dropped connection succeeded";
    if (link->connected()) return "the dropped connection is still taken as open";
    // Whatever number the link let go of is taken at once.
    std::vector<UniqueFd> thief = take_every_descriptor();

    std::string problems;
    // The refusal is looked at once descriptors are free again: a sanitizer
    // checking the exception's type may need one itself.
    std::exception_ptr refusal;
    try {
      link->connect(1000);
      problems += "connected with no descriptor free; ";
    } catch (const TransportError&) {
      refusal = std::current_exception();
    }

    filler.clear();
    more.clear();
    if (refusal) {
      try {
        std::rethrow_exception(refusal);
      } catch (const TransportError& e) {
        const std::string message = e.what();
        if (message.find("Too many open files") == std::string::npos ||
            message.find("retrying") == std::string::npos ||
            message.find("open-file limit") == std::string::npos) {
          problems += "shortage reported as: " + message + "; ";
        }
      }
    }
    try {
      link->connect(1000);
      if (std::string failed = read_once(*link); !failed.empty())
        problems += "read after: " + failed;
    } catch (const TransportError& e) {
      problems += std::string("no connection once descriptors are free: ") + e.what();
    }
    if (std::string failed = read_once(*keeps); !failed.empty()) problems += "other bus: " + failed;
    link.reset();
    keeps.reset();
    return problems;
  });
  EXPECT_EQ(problem, "");
}

}  // namespace
