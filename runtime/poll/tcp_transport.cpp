#include "poll/tcp_transport.h"

#include <modbus/modbus.h>

#include <cerrno>

#include "base/errors.h"
#include "poll/tcp_connect.h"

namespace smd_runtime {

namespace {

// MBAP framing carries a transaction id and a length, so a garbled or late
// reply is told apart without waiting; what is left of it on the
// connection is left behind with the connection.
class TcpTransport final : public LinkTransport {
 public:
  TcpTransport(ModbusContext context, std::string host, int port, std::string where)
      : LinkTransport(std::move(context)),
        host_(std::move(host)),
        port_(port),
        where_(std::move(where)) {}

  int open(std::chrono::milliseconds timeout, const StopSource* stop) override {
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

 private:
  std::string host_;
  int port_;
  std::string where_;
};

}  // namespace

std::unique_ptr<LinkTransport> tcp_transport(const std::string& host, int port,
                                             const std::string& where) {
  ModbusContext context(modbus_new_tcp_pi(host.c_str(), std::to_string(port).c_str()));
  if (!context) throw TransportError(where + ": " + modbus_strerror(errno));
  return std::make_unique<TcpTransport>(std::move(context), host, port, where);
}

}  // namespace smd_runtime
