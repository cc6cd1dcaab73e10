#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "host_api.h"

// Root of the device interface. The order of the virtual operations of this
// class and of every class below it is a binary contract with the host:
// never reorder, insert or remove one.
class SMD_HOST_API VDeviceInterface {
 public:
  VDeviceInterface();
  VDeviceInterface(const VDeviceInterface&) = delete;
  VDeviceInterface& operator=(const VDeviceInterface&) = delete;

  // A device publishes its readings as records; single values are not kept.
  virtual float Get_Value(unsigned int /*id*/, const std::string& /*key*/) const {
    throw std::out_of_range("数据未就绪");
  }
  // A copy longer than an int can count is no record of any device; cutting
  // its length down could make it look like one.
  virtual int LoadFromCache(const std::string& cached) {
    if (cached.size() > static_cast<std::size_t>(INT_MAX)) return 0;
    return LoadFromCache(reinterpret_cast<const unsigned char*>(cached.data()),
                         static_cast<int>(cached.size()));
  }
  virtual int LoadFromCache(const unsigned char* data, int length) = 0;
  virtual std::uint32_t DataId() const { return data_id_; }
  virtual const std::string& DeviceType() const { return device_type_; }
  virtual int DeviceIoControl(int code, const void* in, int in_length, void* out, int out_length,
                              int& returned) = 0;
  virtual void RoundDone() = 0;
  virtual bool UseControllerDb() { return use_controller_db_; }
  virtual ~VDeviceInterface();

  std::uint32_t data_id_ = 0;
  std::string device_type_;
  bool use_controller_db_ = false;
};
