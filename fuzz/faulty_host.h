#pragma once

#include <json/value.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/recording_controller.h"

namespace qv520_fuzz {

// What a failing host service raises; the plug-in must let it pass.
class HostFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The recording host, able to fail one chosen service: the call is recorded,
// then HostFault is raised, the way a host service that runs out of memory
// or loses its store would fail.
class FaultyHost : public RecordingController {
 public:
  std::string faulting_service;  // empty: every service answers

  // The operation stopped at the failing service: nothing ran after it.
  bool stopped_at_fault() const {
    return !calls.empty() && calls.back().service == faulting_service;
  }

  int OnSendSP(SMDVDevice& device, int record_type, const unsigned char* data, unsigned int length,
               bool delayed) override {
    const int result = RecordingController::OnSendSP(device, record_type, data, length, delayed);
    fault_if("SendSP");
    return result;
  }
  int OnReset(SMDSPDevice& device) override {
    const int result = RecordingController::OnReset(device);
    fault_if("Reset");
    return result;
  }
  bool OnCheckAOReport(SMDVDevice& device, const std::string& key, float value) override {
    const bool result = RecordingController::OnCheckAOReport(device, key, value);
    fault_if("CheckAOReport");
    return result;
  }
  int OnCheckThreshold(SMDVDevice& device, const std::string& key, const std::string& text,
                       const float& value, int kind) override {
    const int result = RecordingController::OnCheckThreshold(device, key, text, value, kind);
    fault_if("CheckThreshold");
    return result;
  }
  int OnDoBatchCheckThreshold(SMDVDevice& device, const std::vector<rule_value>& rules) override {
    const int result = RecordingController::OnDoBatchCheckThreshold(device, rules);
    fault_if("DoBatchCheckThreshold");
    return result;
  }
  int OnSaveDeviceHistory(SMDVDevice& device, const unsigned char* data,
                          unsigned int length) override {
    const int result = RecordingController::OnSaveDeviceHistory(device, data, length);
    fault_if("SaveDeviceHistory");
    return result;
  }
  int OnRefreshStatus(SMDSPDevice& device) override {
    const int result = RecordingController::OnRefreshStatus(device);
    fault_if("RefreshStatus");
    return result;
  }
  int OnReadRegisters(SPModbus& device, int start, int count) override {
    const int result = RecordingController::OnReadRegisters(device, start, count);
    fault_if("ReadRegisters");
    return result;
  }

 private:
  void fault_if(const char* service) const {
    if (faulting_service == service) throw HostFault(faulting_service + " failed");
  }
};

// Attaches a new faulty host to `device` as Init would.
inline std::shared_ptr<FaultyHost> attach_faulty_host(SMDSPDevice& device, unsigned int data_id) {
  auto host = std::make_shared<FaultyHost>();
  device.Init(host, data_id, Json::Value());
  return host;
}

}  // namespace qv520_fuzz
