#include "poll/rtu_over_tcp_transport.h"

#include <modbus/modbus.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/errors.h"
#include "poll/tcp_connect.h"

namespace smd::poll {

namespace {

// libmodbus's RTU framing over a connected socket handed to it with
// modbus_set_socket(). Its RTU backend writes, selects and reads on the
// descriptor, which works on a socket as on a tty; the rest of it is for
// ttys and is kept off the socket:
// - modbus_connect() would open the context's device path as a tty: never
//   called; the connection is made by connect_tcp_socket().
// - modbus_close() runs tcsetattr() with settings it never saved, then
//   close(): never called; the link closes the socket itself.
// - modbus_flush() is tcflush(), which fails on a socket (ENOTTY) and drops
//   nothing: the socket is drained with recv() instead.
// - its send is a write(), which raises SIGPIPE on a connection the peer
//   reset: a read runs with SIGPIPE blocked, and one it raised is taken
//   back before the block is lifted.
// - its error recovery modes flush or reconnect through the calls above:
//   left off (libmodbus's default).
constexpr const char* kContextDevice = "rtu-over-tcp";
// The line speed the context is made with; only RTS timing would use it.
constexpr int kContextBaud = 9600;
constexpr std::size_t kMaxDrainBytes = 64 * 1024;

// SIGPIPE blocked in this thread for the scope; a SIGPIPE raised within
// it (by a write to a reset connection) is discarded, not delivered.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{}, old_{};
  bool was_pending_ = false;
};

class RtuOverTcpTransport final : public LinkTransport {
 public:
  RtuOverTcpTransport(ModbusContext context, std::string host, int port, std::string where)
      : LinkTransport(std::move(context)),
        host_(std::move(host)),
        port_(port),
        where_(std::move(where)) {}

  int open(std::chrono::milliseconds timeout, const StopSource* stop) override {
    return connect_tcp_socket(host_, port_, where_, timeout, stop);
  }

  void close(int descriptor) override {
    modbus_set_socket(context(), -1);
    ::shutdown(descriptor, SHUT_RDWR);
    ::close(descriptor);
  }

  const char* open_hint() const override { return " (check that the device server listens there)"; }
  bool serial_line() const override { return false; }
  // The frames carry no transaction id: a late reply still on its way
  // through the gateway is dropped as on a serial line.
  Resync resync() const override { return Resync::quiet_line; }
  std::chrono::milliseconds quiet_allowance(std::chrono::milliseconds timeout) const override {
    return std::min(kQuietLine, timeout / 2);
  }
  bool crc_error_means_out_of_step() const override { return true; }
  bool reopen_after_unanswered_read() const override { return true; }
  // Draining a socket takes nothing still in flight from the line behind
  // the gateway, unlike a flush of a serial port.
  bool drain_before_request() const override { return true; }

  // What is waiting, up to kMaxDrainBytes: a peer that sends without end
  // cannot hold the link here past its request's bound (the quiet-line wait
  // looks at its deadline between drains).
  bool drain(int descriptor) override { return drain_socket(descriptor, kMaxDrainBytes) >= 0; }

  int exchange(const std::function<int(modbus_t*)>& request) override {
    const SigpipeBlock no_sigpipe;
    return LinkTransport::exchange(request);
  }

 private:
  std::string host_;
  int port_;
  std::string where_;
};

}  // namespace

std::unique_ptr<LinkTransport> rtu_over_tcp_transport(const std::string& host, int port,
                                                      const std::string& where) {
  ModbusContext context(modbus_new_rtu(kContextDevice, kContextBaud, 'N', 8, 1));
  if (!context) throw TransportError(where + ": " + modbus_strerror(errno));
  return std::make_unique<RtuOverTcpTransport>(std::move(context), host, port, where);
}

}  // namespace smd::poll
