#pragma once

// The operations every test plug-in's device answers in the same quiet way,
// so each plug-in shows only the fault it is made for.
#include "host/SPModbus.h"

class QuietDevice : public SPModbus {
 public:
  int Reset() override { return 1; }
  using VDeviceInterface::LoadFromCache;
  int LoadFromCache(const unsigned char*, int) override { return 0; }
  int DeviceIoControl(int, const void*, int, void*, int, int& returned) override {
    returned = 0;
    return 0;
  }
  void RoundDone() override {}
};
