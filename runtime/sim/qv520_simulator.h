#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/fault_plan.h"
#include "sim/register_image.h"
#include "sim/sim_namespace.h"
#include "sim/slave.h"

namespace smd::sim {

// QV520 Modbus slaves answering from their register images, served on a
// thread of their own on one line or TCP endpoint, with faults on demand so
// that a master's error paths can be driven. The parts: SlaveSet decides
// each answer, FaultPlan how often it is wrong, SimTransport (pty or TCP)
// carries requests and answers.
class QV520Simulator {
 public:
  // Modbus RTU slaves on a new pseudo-terminal. If link_path is not empty a
  // symbolic link to the pty's device is made there and removed on stop. A
  // path that exists is refused (TransportError), but for a link whose
  // target is gone. ConfigError for no slaves, an id outside 1..247 or twice.
  static std::unique_ptr<QV520Simulator> serve_pty(std::vector<SimulatedSlave> slaves,
                                                   const std::string& link_path = "");
  static std::unique_ptr<QV520Simulator> serve_pty(RegisterImage image, int slave,
                                                   const std::string& link_path = "");
  // Modbus TCP slaves on host:port; port 0 picks a free port. The host must be
  // an IPv4 address of this machine ("localhost" is taken as 127.0.0.1); the
  // any-address is refused so the simulator is never exposed by accident.
  // A request for a unit nobody serves gets a gateway-target exception; unit
  // 0xFF is taken as the slave when there is only one.
  static std::unique_ptr<QV520Simulator> serve_tcp(std::vector<SimulatedSlave> slaves,
                                                   const std::string& host, int port);
  static std::unique_ptr<QV520Simulator> serve_tcp(RegisterImage image, int slave,
                                                   const std::string& host, int port);
  // Modbus RTU frames over TCP on host:port (a serial device server's
  // side), with the host rules of serve_tcp; a request for a slave nobody
  // serves gets no answer, as on a serial line.
  static std::unique_ptr<QV520Simulator> serve_rtu_over_tcp(std::vector<SimulatedSlave> slaves,
                                                            const std::string& host, int port);

  QV520Simulator(const QV520Simulator&) = delete;
  QV520Simulator& operator=(const QV520Simulator&) = delete;
  ~QV520Simulator();

  std::string device_path() const;  // pty: the path a master opens (the link if given); tcp: ""
  int tcp_port() const;             // tcp, RTU over TCP: the bound port; pty: 0
  std::vector<int> slaves() const;  // the slave ids served, in order
  void set_faults(const FaultPlan& plan);  // thread-safe; applies from the next request
  // pty: close the line and open a new one at the same link path (a master on
  // the old line sees it hang up); tcp: drop the open connections.
  void reopen_link();
  SimulatorStats stats() const;           // every slave's together
  SimulatorStats stats(int slave) const;  // ConfigError for a slave not served
  // Advanced when a read starting at round_start() arrives, except the first
  // and except a repeat of it with no other read in between (a retry): of
  // the lowest slave id, or of the one named.
  std::uint64_t round() const;
  std::uint64_t round(int slave) const;
  void stop();  // idempotent; the destructor calls it

 private:
  struct Impl;
  explicit QV520Simulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace smd::sim
