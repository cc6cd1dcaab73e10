#pragma once

// Owners for the C handles the simulator's parts hold: descriptors, libmodbus
// contexts and register tables.
#include <modbus/modbus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace smd_runtime {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct ModbusFree {
  // The contexts here never own their descriptor (modbus_free leaves it open).
  void operator()(modbus_t* ctx) const { modbus_free(ctx); }
};
using ModbusPtr = std::unique_ptr<modbus_t, ModbusFree>;

struct MappingFree {
  void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};
using MappingPtr = std::unique_ptr<modbus_mapping_t, MappingFree>;

inline std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace smd_runtime
