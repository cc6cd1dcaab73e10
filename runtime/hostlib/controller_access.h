#pragma once

#include <memory>

#include "host/SMDController.h"
#include "host/SMDVDevice.h"

namespace smd_host {

// Calls `service` on the device's controller, or answers `neutral` when the
// device has no controller (never initialised, or the controller is gone).
template <typename Result, typename Service>
Result with_controller(const SMDVDevice& device, Result neutral, Service&& service) {
  if (std::shared_ptr<SMDController> controller = device.controller_.lock()) {
    return service(*controller);
  }
  return neutral;
}

}  // namespace smd_host
