#pragma once

#include "Provider.h"

class SMDSPDevice;

// A provider of serial-port devices: every create() gives the caller a new
// device object, which the caller owns and deletes.
class SMD_HOST_API SMDSPDeviceProvider : public Provider {
 public:
  SMDSPDeviceProvider() = default;
  ~SMDSPDeviceProvider() override = default;

  virtual SMDSPDevice* create() const = 0;
};
