#pragma once

#include "host/SMDSPDeviceProvider.h"

// Creates QV520 devices; the caller owns each device it gets.
class QV520Provider : public SMDSPDeviceProvider {
 public:
  QV520Provider() = default;
  ~QV520Provider() override;

  SMDSPDevice* create() const override;
};
