#pragma once

#include "host_api.h"

// Root of everything a plug-in offers the host.
class SMD_HOST_API Provider {
 public:
  Provider() = default;
  virtual ~Provider() = default;
};
