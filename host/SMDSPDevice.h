#pragma once

#include <cstdint>

#include "EnumParity.h"
#include "SMDVDevice.h"

// The host's serial-port device: the port, raw sends and the status refresh
// that starts every poll round.
class SMD_HOST_API SMDSPDevice : public SMDVDevice {
 public:
  SMDSPDevice();
  ~SMDSPDevice() override;

  int Reset() override;
  int Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
           const Json::Value& setting) override;

  virtual int RefreshStatus();
  virtual int process(unsigned char* data, unsigned int length);
  virtual bool IsProcessing();
  virtual bool IsStalled();
  virtual int SendData(const unsigned char* data, unsigned int length);
  virtual int SendParityData(const unsigned char* data, unsigned int length, EnumParity parity);
  virtual int OpenPort();
  virtual int ClosePort();

  std::int32_t poll_step_ = 0;
  std::uint8_t port_flag_ = 0;
  std::int32_t baud_rate_ = 0;
};
