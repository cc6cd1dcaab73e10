/*
 * Gives devices the host services that publish, check and store their readings, along with the
 * state those services work on. A device lists its signals and their values, publishes a record
 * through SendSP, runs the checks and saves the record as history. Reset stays pure, as do
 * LoadFromCache and RoundDone from the interface, so a concrete device must supply them.
 */
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VDeviceInterface.h"
#include "rule_value.h"

namespace Json {
class Value;
}
class SMDController;

// The host's virtual device: publication, report and threshold checks and
// device history, plus the state those services share with a device.
class SMD_HOST_API SMDVDevice : public VDeviceInterface {
 public:
  SMDVDevice();
  ~SMDVDevice() override;

  int DeviceIoControl(int code, const void* in, int in_length, void* out, int out_length,
                      int& returned) override;

  virtual int Reset() = 0;
  virtual int InitV(SMDVDevice* parent, unsigned int data_id, const Json::Value& setting);
  // The weak pointer means that a device does not keep its controller alive.
  virtual int Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
                   const Json::Value& setting);
  virtual int InitSetting(const Json::Value& setting);
  virtual bool IsSupportDevice(const std::string& device_type) const;
  // The default is a null pointer for every index, so callers must test the result.
  virtual std::shared_ptr<SMDVDevice> GetChildVDevice(unsigned int /*index*/) {
    return std::shared_ptr<SMDVDevice>();
  }
  virtual std::vector<std::shared_ptr<SMDVDevice>> GetAllChildVDevices() {
    return std::vector<std::shared_ptr<SMDVDevice>>();
  }
  virtual int SendSP(int record_type, const unsigned char* data, unsigned int length, bool delayed);
  virtual int SendDelayData(int record_type);
  virtual int SendDoData(int channel, char value);
  virtual int ReadDi(int channel);
  virtual int ReadAi(int channel);
  virtual float Get_SP_Value(unsigned int id, const std::string& key);

  // These four services are not virtual, so they take no place in the virtual order that the host
  // relies on.
  bool CheckAOReport(const std::string& key, float value);
  int CheckThreshold(const std::string& key, const std::string& text, const float& value, int kind);
  int DoBatchCheckThreshold(const std::vector<rule_value>& rules);
  int SaveDeviceHistory(const unsigned char* data, unsigned int length);

  std::int16_t comm_status_ = 0;
  boost::posix_time::ptime last_round_time_;
  bool data_valid_ = false;
  std::vector<rule_value> batch_rules_;
  bool need_report_ = false;
  // A name listed here may lack an entry in ao_values_; a round then makes no checks for it.
  std::vector<std::string> ao_names_;
  std::map<std::string, float> ao_values_;
  std::map<std::string, int> threshold_levels_;
  std::map<std::string, float> threshold_values_;

  // The controller the device reports to; set by Init.
  std::weak_ptr<SMDController> controller_;
  SMDVDevice* parent_ = nullptr;
};
