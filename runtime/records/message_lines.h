#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/records_namespace.h"

// The JSON lines the host writes beside its records, each shape made here
// only: a device's status, its alarms, and the host's own status upward.
// Times are texts of record_time.h; the lines have no newline.
namespace smd::records {

struct DeviceStatus {
  std::uint32_t data_id = 0;
  bool online = false;
  std::string time;  // the host's clock, with milliseconds and offset
  // Offline only: the failed rounds so far and the retry interval, and the
  // last cause in words (left out when empty).
  int failed_rounds = 0;
  int retry_ms = 0;
  std::string cause;
};

// {"type":"status","dataId":7,"status":"online","time":".."}, or
// {"type":"status","dataId":7,"status":"offline","time":"..","failedRounds":3,
//  "retryMs":10000,"cause":".."}.
std::string status_line(const DeviceStatus& status);

// A device's status once the host stops polling it in an orderly way:
// {"type":"status","dataId":7,"status":"offline","cause":"smd-host stopped","time":".."}.
std::string stopped_status_line(std::uint32_t data_id, const std::string& time);

// A device's status once a reload removed it from the config and every row
// it saved was sent: {"type":"status","dataId":7,"status":"removed",
// "cause":"removed from the config by a reload","time":".."}, `time` the
// reload's.
std::string removed_status_line(std::uint32_t data_id, const std::string& time);

struct AlarmChange {
  std::uint32_t data_id = 0;
  std::string signal;
  std::string time;     // the record's the check ran on
  bool raised = false;  // false: cleared
  bool high = false;    // the level that was crossed (or is no longer)
  float value = 0;
  std::optional<float> limit;  // a raise gives the limit crossed
};

// {"type":"alarm","dataId":7,"signal":"val_0504","time":"..","alarm":"raise",
//  "level":"high","value":3000.5,"limit":3000.3}; a clear has no limit.
std::string alarm_line(const AlarmChange& alarm);

// The host's own status upward: {"status":"online","clientId":"gw-1","time":".."};
// `cause` and `time` are left out when empty.
std::string host_status_line(const std::string& status, const std::string& client_id,
                             const std::string& cause, const std::string& time);

}  // namespace smd::records
