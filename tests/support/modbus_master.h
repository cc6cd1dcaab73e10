#pragma once

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// A plain libmodbus master, for the tests that play the master against the
// simulator (in process or behind `smd-host simulate`): what it reads, and
// each fault as the error libmodbus reports for it.
namespace modbus_master {

// Small, so that the fault cases that make the master wait stay quick.
constexpr std::uint32_t kResponseTimeoutUs = 200000;

struct ReadResult {
  int rc = 0;
  int error = 0;
  std::vector<std::uint16_t> values;
};

// Connected on construction.
class Master {
 public:
  static Master rtu(const std::string& device, int slave = 1) {
    return Master(modbus_new_rtu(device.c_str(), 9600, 'N', 8, 1), slave, device);
  }
  static Master tcp(int port, int unit = 1) {
    return Master(modbus_new_tcp("127.0.0.1", port), unit, "127.0.0.1:" + std::to_string(port));
  }
  // RTU frames over a TCP connection: libmodbus's RTU framing on a socket
  // connected here (its RTU connect would open a serial device).
  static Master rtu_over_tcp(int port, int slave = 1) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (s >= 0) ::close(s);
      throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    return Master(modbus_new_rtu("rtu-over-tcp", 9600, 'N', 8, 1), slave, s);
  }

  ReadResult read(int address, int count) {
    ReadResult result;
    result.values.assign(static_cast<std::size_t>(count), 0);
    errno = 0;
    result.rc = modbus_read_registers(ctx_.get(), address, count, result.values.data());
    result.error = result.rc < 0 ? errno : 0;
    return result;
  }

  // Waits up to `timeout_us` for one more frame on the line, as libmodbus
  // delimits it: the length of a frame that came after its request was given
  // up on or already answered, or -1.
  int receive_stale(std::uint32_t timeout_us) {
    modbus_set_response_timeout(ctx_.get(), timeout_us / 1000000, timeout_us % 1000000);
    std::uint8_t frame[MODBUS_MAX_ADU_LENGTH];
    const int rc = modbus_receive_confirmation(ctx_.get(), frame);
    modbus_set_response_timeout(ctx_.get(), 0, kResponseTimeoutUs);
    return rc;
  }

  void set_slave(int slave) { modbus_set_slave(ctx_.get(), slave); }
  int write(int address, std::uint16_t value) {
    return modbus_write_register(ctx_.get(), address, value);
  }

 private:
  struct Free {
    void operator()(modbus_t* ctx) const {
      modbus_close(ctx);
      modbus_free(ctx);
    }
  };

  Master(modbus_t* ctx, int slave, const std::string& where) : ctx_(ctx) {
    if (!ctx_) throw std::runtime_error("cannot create a master for " + where);
    modbus_set_slave(ctx_.get(), slave);
    modbus_set_response_timeout(ctx_.get(), 0, kResponseTimeoutUs);
    modbus_set_byte_timeout(ctx_.get(), 0, kResponseTimeoutUs);
    if (modbus_connect(ctx_.get()) != 0) {
      throw std::runtime_error("cannot connect to " + where + ": " + modbus_strerror(errno));
    }
  }

  Master(modbus_t* ctx, int slave, int socket) : ctx_(ctx) {
    if (!ctx_) throw std::runtime_error("cannot create an RTU master");
    modbus_set_slave(ctx_.get(), slave);
    modbus_set_response_timeout(ctx_.get(), 0, kResponseTimeoutUs);
    modbus_set_byte_timeout(ctx_.get(), 0, kResponseTimeoutUs);
    modbus_set_socket(ctx_.get(), socket);
  }

  std::unique_ptr<modbus_t, Free> ctx_;
};

}  // namespace modbus_master
