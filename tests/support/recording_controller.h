#pragma once

#include <json/value.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/SMDController.h"
#include "host/SPModbus.h"

// A controller that records every host service a device calls, in order,
// with its arguments, and answers with results a test chooses.
class RecordingController : public SMDController {
 public:
  struct Call {
    explicit Call(std::string name) : service(std::move(name)) {}
    std::string service;
    int number = 0;                    // record type, start register, check kind
    int count = 0;                     // register count, rule count
    std::string key;                   // signal key
    std::string text;                  // CheckThreshold's text
    float value = 0.0f;                // signal value
    const float* value_ref = nullptr;  // CheckThreshold's reference
    bool flag = false;                 // SendSP's flag
    std::vector<unsigned char> bytes;  // published or saved record
    const Json::Value* setting = nullptr;
  };

  std::vector<Call> calls;
  std::map<std::string, bool> ao_report_results;  // by key; missing = false
  int batch_result = 0;
  int modbus_init_result = 1;
  // A service named here throws std::runtime_error after it has been recorded,
  // so a test can see how far a round gets.
  std::string failing_service;

  void record(Call call) {
    calls.push_back(std::move(call));
    if (calls.back().service == failing_service) {
      throw std::runtime_error(failing_service + " failed");
    }
  }

  std::vector<std::string> services() const {
    std::vector<std::string> names;
    for (const Call& call : calls) names.push_back(call.service);
    return names;
  }
  const Call* find(const std::string& service, std::size_t nth = 0) const {
    for (const Call& call : calls) {
      if (call.service == service && nth-- == 0) return &call;
    }
    return nullptr;
  }
  // The nth call of `service`; a missing call fails the test instead of
  // handing it a null pointer.
  const Call& at(const std::string& service, std::size_t nth = 0) const {
    if (const Call* call = find(service, nth)) return *call;
    throw std::out_of_range("no call " + std::to_string(nth) + " of " + service);
  }

  int OnSendSP(SMDVDevice&, int record_type, const unsigned char* data, unsigned int length,
               bool delayed) override {
    Call call("SendSP");
    call.number = record_type;
    call.count = static_cast<int>(length);
    call.flag = delayed;
    call.bytes.assign(data, data + length);
    record(call);
    return 1;
  }
  int OnReset(SMDSPDevice&) override {
    record(Call("Reset"));
    return 1;
  }
  bool OnCheckAOReport(SMDVDevice&, const std::string& key, float value) override {
    Call call("CheckAOReport");
    call.key = key;
    call.value = value;
    record(call);
    auto result = ao_report_results.find(key);
    return result != ao_report_results.end() && result->second;
  }
  int OnCheckThreshold(SMDVDevice&, const std::string& key, const std::string& text,
                       const float& value, int kind) override {
    Call call("CheckThreshold");
    call.key = key;
    call.text = text;
    call.value = value;
    call.value_ref = &value;
    call.number = kind;
    record(call);
    return 1;
  }
  int OnDoBatchCheckThreshold(SMDVDevice&, const std::vector<rule_value>& rules) override {
    Call call("DoBatchCheckThreshold");
    call.count = static_cast<int>(rules.size());
    record(call);
    return batch_result;
  }
  int OnSaveDeviceHistory(SMDVDevice&, const unsigned char* data, unsigned int length) override {
    Call call("SaveDeviceHistory");
    call.count = static_cast<int>(length);
    call.bytes.assign(data, data + length);
    record(call);
    return 1;
  }
  int OnRefreshStatus(SMDSPDevice&) override {
    record(Call("RefreshStatus"));
    return 1;
  }
  int OnReadRegisters(SPModbus&, int start, int count) override {
    Call call("ReadRegisters");
    call.number = start;
    call.count = count;
    record(call);
    return 1;
  }
  int OnModbusInitSetting(SPModbus&, const Json::Value& setting) override {
    Call call("ModbusInitSetting");
    call.setting = &setting;
    record(call);
    return modbus_init_result;
  }
};

// Attaches a new recording controller to `device` as Init would.
inline std::shared_ptr<RecordingController> attach_recorder(SMDSPDevice& device,
                                                            unsigned int data_id) {
  auto controller = std::make_shared<RecordingController>();
  device.Init(controller, data_id, Json::Value());
  return controller;
}
