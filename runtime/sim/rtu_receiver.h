#pragma once

#include <cstdint>

#include "sim/handles.h"
#include "sim/sim_namespace.h"
#include "sim/slave.h"

namespace smd::sim {

// Takes Modbus RTU requests off a byte stream (a pty, or a TCP connection
// carrying RTU frames) with libmodbus, for whichever of the slaves they
// are addressed to. One per stream: libmodbus keeps state between frames.
class RtuReceiver {
 public:
  // How a broken frame's rest is dropped: tcflush() on a tty; a socket is
  // drained with recv().
  enum class Stream { tty, socket };

  explicit RtuReceiver(Stream stream);  // TransportError if no context can be made

  // One request off `fd` into `request` (MODBUS_MAX_ADU_LENGTH bytes): its
  // length; 0 if there is none to answer (a broken frame, or one for a
  // slave not served); -1 with errno when the stream is closed or failed
  // (a socket only: a tty's errors are taken as broken frames).
  int receive(int fd, const SlaveSet& slaves, std::uint8_t* request);
  // Forgets any frame in progress (a new line).
  void reset();

 private:
  int replay(std::uint8_t* request);
  void drop_rest(int fd);

  Stream stream_;
  ModbusPtr ctx_;  // receives requests on the stream
  ModbusPtr replay_ctx_;
  UniqueFd replay_in_, replay_out_;
};

}  // namespace smd::sim
