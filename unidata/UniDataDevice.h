#pragma once

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "host/SMDVDevice.h"
#include "host/ttime.h"
#include "unidata/mode_text.h"
#include "unidata/presence.h"

// A device that produces one record per poll round. The driver fills data_
// while it polls and calls RoundDone() when the round is complete; the
// template stamps, publishes, checks and saves the record. Data_t is a packed
// record with an unsigned 32-bit `data_id` and a ttime `stamp`; TypeId is the
// record type it is published under.
template <typename Data_t, typename Proto, int TypeId>
class UniDataDevice : public Proto {
 public:
  UniDataDevice();
  ~UniDataDevice() override;

  using Proto::LoadFromCache;
  int LoadFromCache(const unsigned char* data, int length) override;
  void RoundDone() override;
  int InitSetting(const Json::Value& setting) override;

  // Runs once a round, before the per-signal checks. Drivers with checks of
  // their own override it.
  virtual void RunCheckThreshold();

 protected:
  Data_t data_;
  std::int32_t b_mode_ = 1;
  std::map<std::string, std::string> alarm_ids_;
  std::map<std::string, std::string> signal_names_;

 private:
  void check_analog_signals();
  void read_threshold_table(const Json::Value& table);
};

// The mode that turns the threshold-signal table on.
constexpr std::int32_t kThresholdTableMode = 3;

template <typename Data_t, typename Proto, int TypeId>
UniDataDevice<Data_t, Proto, TypeId>::UniDataDevice() {
  std::memset(static_cast<void*>(&data_), 0, sizeof(Data_t));
}

template <typename Data_t, typename Proto, int TypeId>
UniDataDevice<Data_t, Proto, TypeId>::~UniDataDevice() = default;

template <typename Data_t, typename Proto, int TypeId>
void UniDataDevice<Data_t, Proto, TypeId>::RoundDone() {
  if (!this->data_valid_) this->data_valid_ = true;
  this->last_round_time_ = boost::posix_time::second_clock::local_time();
  data_.stamp = get_ttime(this->last_round_time_);

  const auto* record = reinterpret_cast<const unsigned char*>(&data_);
  // Bound statically: publication is the host's, whatever a driver overrides.
  this->SMDVDevice::SendSP(TypeId, record, sizeof(Data_t), false);
  this->Reset();
  this->comm_status_ = 1;

  this->need_report_ = false;
  this->RunCheckThreshold();
  check_analog_signals();

  std::cout << "rvSize is " << static_cast<int>(this->batch_rules_.size()) << std::endl;
  const bool batch_report = this->DoBatchCheckThreshold(this->batch_rules_) != 0;
  this->need_report_ = this->need_report_ || batch_report;

  this->SaveDeviceHistory(record, sizeof(Data_t));
  this->batch_rules_.clear();
}

// Walks the signals listed when the round starts. Names are copied and values
// looked up again for every call, so a host check that edits the lists
// cannot leave the walk holding a dangling entry.
template <typename Data_t, typename Proto, int TypeId>
void UniDataDevice<Data_t, Proto, TypeId>::check_analog_signals() {
  const std::size_t listed = this->ao_names_.size();
  for (std::size_t i = 0; i < listed && i < this->ao_names_.size(); ++i) {
    const std::string name = this->ao_names_[i];
    auto value = this->ao_values_.find(name);
    if (value == this->ao_values_.end()) continue;
    const bool report = this->CheckAOReport(name, value->second);
    this->need_report_ = report || this->need_report_;

    value = this->ao_values_.find(name);
    if (value == this->ao_values_.end()) continue;
    this->CheckThreshold(name, std::string(), value->second, 1);
  }
}

template <typename Data_t, typename Proto, int TypeId>
void UniDataDevice<Data_t, Proto, TypeId>::RunCheckThreshold() {}

template <typename Data_t, typename Proto, int TypeId>
int UniDataDevice<Data_t, Proto, TypeId>::LoadFromCache(const unsigned char* data, int length) {
  if (data == nullptr || length != static_cast<int>(sizeof(Data_t))) return 0;
  std::memcpy(static_cast<void*>(&data_), data, sizeof(Data_t));
  this->data_valid_ = true;
  this->RoundDone();
  return 1;
}

template <typename Data_t, typename Proto, int TypeId>
int UniDataDevice<Data_t, Proto, TypeId>::InitSetting(const Json::Value& setting) {
  data_.data_id = this->data_id_;

  const Json::Value& app = setting["appSetting"];
  if (unidata::is_present(app) && app.type() == Json::objectValue) {
    const Json::Value& mode = app["b_mode"];
    if (unidata::is_present(mode)) {
      b_mode_ = unidata::parse_mode_text(mode.asString());
      const std::uint32_t record_id = data_.data_id;
      std::cout << "InitSetting " << record_id << " b_mode_:" << b_mode_ << std::endl;
    }
  }

  if (b_mode_ == kThresholdTableMode) {
    std::cout << "here 1" << std::endl;
    const Json::Value& table = setting["thresholdSetting"];
    if (unidata::is_present(table)) {
      std::cout << "here 2" << std::endl;
      read_threshold_table(table);
    }
  }

  return Proto::InitSetting(setting);
}

// One entry per object member: its signal name, and an alarm-id text made of
// NMAlarmID, ID and SignalNumber, each piece closed by ';' (empty if absent).
template <typename Data_t, typename Proto, int TypeId>
void UniDataDevice<Data_t, Proto, TypeId>::read_threshold_table(const Json::Value& table) {
  static const char* const kAlarmIdFields[] = {"NMAlarmID", "ID", "SignalNumber"};
  for (auto member = table.begin(); member != table.end(); ++member) {
    const std::string key = member.key().asString();
    std::cout << "here " << key << std::endl;
    const Json::Value& signal = table[key];
    if (signal.type() != Json::objectValue) continue;

    const Json::Value& name = signal["SignalName"];
    if (unidata::is_present(name)) signal_names_[key] = name.asString();

    std::string alarm_id;
    for (const char* field : kAlarmIdFields) {
      const Json::Value& piece = signal[field];
      if (unidata::is_present(piece)) {
        alarm_id += piece.asString();
      } else {
        std::cout << this->data_id_ << " " << field << " is missing" << std::endl;
      }
      alarm_id += ';';
    }

    std::cout << "mobile:" << key << ":" << alarm_id << " level:" << this->threshold_levels_[key]
              << " value:" << this->threshold_values_[key] << std::endl;
    alarm_ids_[key] = alarm_id;
  }
}
