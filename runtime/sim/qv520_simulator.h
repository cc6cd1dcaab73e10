#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/register_image.h"

namespace smd_runtime {

// How often the simulator misbehaves: a probability per request, each in
// [0, 1]. A request gets at most one fault; they are tried in the order below.
struct FaultPlan {
  double no_answer = 0;     // the request is ignored; the master times out
  double exception = 0;     // exception response "slave or server busy"
  double bad_crc = 0;       // the right answer with its checksum broken
  double short_answer = 0;  // a well-framed answer carrying fewer registers than asked for
  std::uint64_t seed = 1;   // the same seed and requests give the same faults
};

struct SimulatorStats {
  std::uint64_t requests = 0;  // requests addressed to this slave
  std::uint64_t answered = 0;  // answered normally
  std::uint64_t no_answer = 0, exception = 0, bad_crc = 0, short_answer = 0;
  std::uint64_t rounds = 0;  // reads starting at the round-start address, the first included
};

// A QV520 Modbus slave answering from a register image, served on its own
// thread, with faults on demand so that a master's error paths can be driven.
class QV520Simulator {
 public:
  // A Modbus RTU slave on a new pseudo-terminal. If link_path is not empty a
  // symbolic link to the pty's device is made there (replacing a stale link,
  // never another kind of file) and removed on stop.
  static std::unique_ptr<QV520Simulator> serve_pty(RegisterImage image, int slave,
                                                   const std::string& link_path = "");
  // A Modbus TCP slave on host:port; port 0 picks a free port. The host must be
  // an IPv4 address of this machine ("localhost" is taken as 127.0.0.1); the
  // any-address is refused so the simulator is never exposed by accident.
  static std::unique_ptr<QV520Simulator> serve_tcp(RegisterImage image, int slave,
                                                   const std::string& host, int port);

  QV520Simulator(const QV520Simulator&) = delete;
  QV520Simulator& operator=(const QV520Simulator&) = delete;
  ~QV520Simulator();

  std::string device_path() const;  // pty: the path a master opens (the link if given); tcp: ""
  int tcp_port() const;             // tcp: the bound port; pty: 0
  void set_faults(const FaultPlan& plan);  // thread-safe; applies from the next request
  // pty: close the line and open a new one at the same link path (a master on
  // the old line sees it hang up); tcp: drop the open connections.
  void reopen_link();
  SimulatorStats stats() const;
  // Advanced when a read starting at round_start() arrives, except the first.
  std::uint64_t round() const;
  void stop();  // idempotent; the destructor calls it

 private:
  struct Impl;
  explicit QV520Simulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace smd_runtime
