#pragma once

#include <string>
#include <vector>

#include "host_api.h"
#include "rule_value.h"

namespace Json {
class Value;
}
class SMDVDevice;
class SMDSPDevice;
class SPModbus;

// The controller a device is attached to by Init. The host's device services
// (publication, checks, history, bus requests) end up here; a controller that
// does not override a service accepts the call and answers neutrally.
class SMD_HOST_API SMDController {
 public:
  SMDController();
  SMDController(const SMDController&) = delete;
  SMDController& operator=(const SMDController&) = delete;
  virtual ~SMDController();

  virtual int OnSendSP(SMDVDevice& device, int record_type, const unsigned char* data,
                       unsigned int length, bool delayed);
  virtual int OnReset(SMDSPDevice& device);
  virtual bool OnCheckAOReport(SMDVDevice& device, const std::string& key, float value);
  virtual int OnCheckThreshold(SMDVDevice& device, const std::string& key, const std::string& text,
                               const float& value, int kind);
  virtual int OnDoBatchCheckThreshold(SMDVDevice& device, const std::vector<rule_value>& rules);
  virtual int OnSaveDeviceHistory(SMDVDevice& device, const unsigned char* data,
                                  unsigned int length);
  virtual int OnRefreshStatus(SMDSPDevice& device);
  virtual int OnReadRegisters(SPModbus& device, int start, int count);
  virtual int OnModbusInitSetting(SPModbus& device, const Json::Value& setting);
};
