/*
 * Keeps a device's link to its controller and passes its requests on to the matching hook. Init or
 * InitV sets controller_, and with_controller locks it for the length of one call. A device
 * without a live controller gets 0 or false instead, and the direct I/O methods answer zero
 * without asking the controller.
 */
#include "host/SMDVDevice.h"

#include "controller_access.h"

using smd_host::with_controller;

SMDVDevice::SMDVDevice() = default;

SMDVDevice::~SMDVDevice() = default;

int SMDVDevice::DeviceIoControl(int, const void*, int, void*, int, int& returned) {
  // The out parameter is set too, so the caller reads a length of 0 and not a leftover value.
  returned = 0;
  return 0;
}

int SMDVDevice::InitV(SMDVDevice* parent, unsigned int data_id, const Json::Value&) {
  parent_ = parent;
  data_id_ = data_id;
  // Copies the parent's link as it is now, so the parent must be initialised first; a later Init
  // on it does not reach this device. A null parent leaves controller_ unchanged.
  if (parent != nullptr) controller_ = parent->controller_;
  return 1;
}

int SMDVDevice::Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
                     const Json::Value&) {
  // A weak reference, so the device does not keep its controller alive.
  controller_ = std::move(controller);
  data_id_ = data_id;
  return 1;
}

int SMDVDevice::InitSetting(const Json::Value&) { return 1; }

bool SMDVDevice::IsSupportDevice(const std::string& device_type) const {
  return device_type == device_type_;
}

int SMDVDevice::SendSP(int record_type, const unsigned char* data, unsigned int length,
                       bool delayed) {
  return with_controller(*this, 0, [&](SMDController& c) {
    return c.OnSendSP(*this, record_type, data, length, delayed);
  });
}

int SMDVDevice::SendDelayData(int) { return 0; }

int SMDVDevice::SendDoData(int, char) { return 0; }

int SMDVDevice::ReadDi(int) { return 0; }

int SMDVDevice::ReadAi(int) { return 0; }

float SMDVDevice::Get_SP_Value(unsigned int, const std::string&) { return 0.0f; }

bool SMDVDevice::CheckAOReport(const std::string& key, float value) {
  // The neutral value also fixes the result type: false makes with_controller return bool, where 0
  // would make it int.
  return with_controller(*this, false,
                         [&](SMDController& c) { return c.OnCheckAOReport(*this, key, value); });
}

int SMDVDevice::CheckThreshold(const std::string& key, const std::string& text, const float& value,
                               int kind) {
  return with_controller(*this, 0, [&](SMDController& c) {
    return c.OnCheckThreshold(*this, key, text, value, kind);
  });
}

int SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
  return with_controller(*this, 0,
                         [&](SMDController& c) { return c.OnDoBatchCheckThreshold(*this, rules); });
}

int SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int length) {
  return with_controller(
      *this, 0, [&](SMDController& c) { return c.OnSaveDeviceHistory(*this, data, length); });
}
