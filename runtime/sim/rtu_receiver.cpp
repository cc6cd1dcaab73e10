#include "sim/rtu_receiver.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/errors.h"

namespace smd::sim {

namespace {

// The line settings a receiving context is made with: never applied, as the
// stream is opened elsewhere and handed to libmodbus; a pty does not pace bytes.
constexpr const char* kStreamName = "simulator line";
constexpr int kLineBaud = 9600;

ModbusPtr new_rtu_context() {
  ModbusPtr ctx(modbus_new_rtu(kStreamName, kLineBaud, 'N', 8, 1));
  if (!ctx) throw TransportError(os_error("cannot create a Modbus RTU context"));
  return ctx;
}

// libmodbus's own errors of a frame, as against those of the stream.
bool is_frame_error(int error) {
  return error == ETIMEDOUT || (error >= MODBUS_ENOBASE && error < MODBUS_ENOBASE + 256);
}

}  // namespace

RtuReceiver::RtuReceiver(Stream stream) : stream_(stream) {
  ctx_ = new_rtu_context();
  replay_ctx_ = new_rtu_context();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw TransportError(os_error("cannot create the simulator's replay socket pair"));
  }
  replay_in_.reset(pair[0]);
  replay_out_.reset(pair[1]);
  modbus_set_socket(replay_ctx_.get(), replay_out_.get());
}

void RtuReceiver::reset() { ctx_ = new_rtu_context(); }

void RtuReceiver::drop_rest(int fd) {
  if (stream_ == Stream::tty) {
    modbus_flush(ctx_.get());
    return;
  }
  std::uint8_t rest[MODBUS_RTU_MAX_ADU_LENGTH];
  while (::recv(fd, rest, sizeof rest, MSG_DONTWAIT) > 0) {
  }
}

int RtuReceiver::receive(int fd, const SlaveSet& slaves, std::uint8_t* request) {
  modbus_set_socket(ctx_.get(), fd);
  modbus_set_slave(ctx_.get(), slaves.first_slave());
  const int length = modbus_receive(ctx_.get(), request);
  if (length > 0) return length;
  if (length < 0) {
    if (stream_ == Stream::socket && !is_frame_error(errno)) return -1;
    // A broken frame (bad CRC, timed out half-way): drop what is left of it.
    drop_rest(fd);
    return 0;
  }
  // A frame for another slave id. libmodbus would now take the next frame
  // as that slave's answer and skip it; a fresh context reads the next
  // frame as a request again.
  ctx_ = new_rtu_context();
  if (!slaves.serves(request[0])) return 0;
  return replay(request);
}

// libmodbus has delimited the frame in `request` but, addressed to another
// slave than its context's, left it unchecked: it reads the frame again
// from a socket pair under the right slave id, which checks its CRC. The
// bytes after the frame are never read and are dropped.
int RtuReceiver::replay(std::uint8_t* request) {
  if (::send(replay_in_.get(), request, MODBUS_RTU_MAX_ADU_LENGTH, MSG_NOSIGNAL) !=
      MODBUS_RTU_MAX_ADU_LENGTH) {
    return 0;
  }
  modbus_set_slave(replay_ctx_.get(), request[0]);
  std::uint8_t copy[MODBUS_MAX_ADU_LENGTH];
  const int length = modbus_receive(replay_ctx_.get(), copy);
  std::uint8_t rest[MODBUS_RTU_MAX_ADU_LENGTH];
  while (::recv(replay_out_.get(), rest, sizeof rest, MSG_DONTWAIT) > 0) {
  }
  if (length <= 0) {
    replay_ctx_ = new_rtu_context();
    modbus_set_socket(replay_ctx_.get(), replay_out_.get());
    return 0;
  }
  std::copy(copy, copy + length, request);
  return length;
}

}  // namespace smd::sim
