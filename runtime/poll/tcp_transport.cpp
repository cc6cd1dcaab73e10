#include "poll/tcp_transport.h"

#include <linux/tcp.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "poll/tcp_connect.h"

namespace smd::poll {

namespace {

// More late answers than a few requests could have had: the peer is not
// answering in step with the requests.
constexpr std::size_t kMaxLateAnswerBytes = 4 * MODBUS_TCP_MAX_ADU_LENGTH;

// MBAP header: transaction id, protocol id, then the length of what
// follows the length field (the unit id and the PDU).
constexpr std::size_t kMbapLengthEnd = 6;

// What the connection has received so far, as the kernel counts it;
// nullopt when it cannot tell.
std::optional<std::uint64_t> bytes_received(int descriptor) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return info.tcpi_bytes_received;
}

bool whole_frames(const std::vector<std::uint8_t>& bytes) {
  std::size_t at = 0;
  while (at + kMbapLengthEnd <= bytes.size()) {
    at += kMbapLengthEnd + static_cast<std::size_t>(bytes[at + 4] << 8 | bytes[at + 5]);
  }
  return at == bytes.size();
}

// MBAP framing carries a transaction id and a length, so a garbled or late
// reply is told apart without waiting. A late answer that has come whole
// by the next request is dropped; one still on its way, or a stale reply,
// is left behind with the connection.
class TcpTransport final : public LinkTransport {
 public:
  TcpTransport(ModbusContext context, std::string host, int port, std::string where)
      : LinkTransport(std::move(context)),
        host_(std::move(host)),
        port_(port),
        where_(std::move(where)) {}

  int open(std::chrono::milliseconds timeout, const StopSource* stop) override {
    reply_cut_off_ = false;
    return connect_tcp_socket(host_, port_, where_, timeout, stop);
  }

  void close(int descriptor) override {
    modbus_set_socket(context(), descriptor);
    modbus_close(context());
    modbus_set_socket(context(), -1);
  }

  const char* open_hint() const override { return " (check that the device listens there)"; }
  bool serial_line() const override { return false; }
  Resync resync() const override { return Resync::reconnect; }
  std::chrono::milliseconds quiet_allowance(std::chrono::milliseconds) const override {
    return std::chrono::milliseconds(0);
  }
  bool crc_error_means_out_of_step() const override { return false; }
  bool drain(int) override { return true; }
  bool flushes_a_single_timeout() const override { return true; }
  // As libmodbus's modbus_flush() on a TCP context, but it tells a
  // connection the peer closed from an empty one, and what came from the
  // start of a reply still on its way (a dripping one): only whole MBAP
  // frames leave the connection in step.
  long flush_late_answer(int descriptor) override {
    std::vector<std::uint8_t> came;
    const long dropped = drain_socket(descriptor, kMaxLateAnswerBytes, &came);
    if (dropped < 0) return dropped;
    if (std::exchange(reply_cut_off_, false) || came.size() >= kMaxLateAnswerBytes ||
        !whole_frames(came)) {
      errno = EBADMSG;
      return -1;
    }
    return dropped;
  }

  // libmodbus keeps what it read of a reply that timed out: if any of it
  // came, the start of that reply is gone and its rest will not frame.
  int exchange(const std::function<int(modbus_t*)>& request) override {
    const int descriptor = modbus_get_socket(context());
    const std::optional<std::uint64_t> before = bytes_received(descriptor);
    const int rc = LinkTransport::exchange(request);
    if (rc == -1 && errno == ETIMEDOUT) {
      const std::optional<std::uint64_t> after = bytes_received(descriptor);
      reply_cut_off_ = !before || !after || *after != *before;
      errno = ETIMEDOUT;
    }
    return rc;
  }

 private:
  std::string host_;
  int port_;
  std::string where_;
  bool reply_cut_off_ = false;
};

}  // namespace

std::unique_ptr<LinkTransport> tcp_transport(const std::string& host, int port,
                                             const std::string& where) {
  ModbusContext context(modbus_new_tcp_pi(host.c_str(), std::to_string(port).c_str()));
  if (!context) throw TransportError(where + ": " + modbus_strerror(errno));
  return std::make_unique<TcpTransport>(std::move(context), host, port, where);
}

}  // namespace smd::poll
