#pragma once

#include <cstdint>
#include <cstdio>

#include "SMDSPDevice.h"

// The host's Modbus master over the serial port. A driver asks for a read
// with modbus_read_registers; when the response is in, the layer puts its
// registers into reg_buf_ (index 0 = first register read) and calls
// process_payload with their count, or on_error when the read failed.
class SMD_HOST_API SPModbus : public SMDSPDevice {
 public:
  // Which register table a response came from.
  enum tab_type { HOLDING_REGISTERS = 0, INPUT_REGISTERS = 1, COILS = 2, DISCRETE_INPUTS = 3 };

  // The most registers one Modbus read can deliver (function 3, 125 x 16 bits).
  static constexpr unsigned int kRegisterBufferSize = 125;

  SPModbus();
  ~SPModbus() override;

  int InitSetting(const Json::Value& setting) override;
  int process(unsigned char* data, unsigned int length) override;

  virtual int process_payload(tab_type tab, unsigned int count) = 0;
  virtual int on_error() {
    puts("SPModbus get error");
    return 0;
  }

  int modbus_read_registers(int start, int count);

  std::uint16_t reg_buf_[kRegisterBufferSize] = {};
};
