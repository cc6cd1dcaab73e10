#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/stop_source.h"
#include "sim/handles.h"
#include "sim/sim_namespace.h"
#include "sim/slave.h"

namespace smd::sim {

// The serving thread's wake-up call: other threads poke it to have the link
// reopened, or stop the simulator through `stop`; a slow answer's waits end
// early on either.
class WakeUp {
 public:
  explicit WakeUp(const StopSource& stop);  // TransportError if no pipe can be made
  int fd() const { return read_.get(); }    // readable once poked
  const StopSource& stop() const { return stop_; }
  void poke() const;
  void drain() const;
  // Waits `ms` unless poked or stopped first; false then.
  bool sleep_for(int ms) const;

 private:
  const StopSource& stop_;
  UniqueFd read_, write_;
};

// Where a simulator's requests come from and its answers go: a serial line
// (a pseudo-terminal) or TCP connections. The serving thread waits on the
// descriptors a transport names and hands it what became ready; the
// transport receives requests with libmodbus, asks the slaves for the answer
// and sends it. Everything here runs on the serving thread, once it runs.
class SimTransport {
 public:
  virtual ~SimTransport() = default;

  virtual Framing framing() const = 0;
  // Appends the descriptors to wait on for input.
  virtual void watch(std::vector<pollfd>& fds) const = 0;
  // `ready` holds the entries watch() appended, with what the wait found.
  // TransportError if the line is lost for good.
  virtual void serve(const pollfd* ready, SlaveSet& slaves, const WakeUp& wake) = 0;
  // pty: a new line in place of the old one, at the same link; tcp: the open
  // connections dropped. TransportError if that fails.
  virtual void reopen() = 0;
  // The path a master opens (pty), or "" (tcp).
  virtual std::string device() const { return {}; }
  // The bound port (tcp), or 0 (pty).
  virtual int port() const { return 0; }

 protected:
  // Sends `answer` as it asks, through `write` (false once the peer is gone).
  // A poke ends a slow delivery early: the line is going away.
  static void deliver(const Answer& answer, const WakeUp& wake,
                      const std::function<bool(const std::uint8_t*, std::size_t)>& write);
  // Answers one received request on a connected socket; `silent` is the
  // connection's half-open mark, set by a silence fault. False once the
  // peer is gone.
  static bool answer_on_socket(int fd, bool& silent, SlaveSet& slaves, const std::uint8_t* request,
                               int length, const WakeUp& wake);
};

}  // namespace smd::sim
