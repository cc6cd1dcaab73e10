#pragma once

#include <cstddef>

#include "config/config_namespace.h"

// A device's `setting` block, as the QV520 plug-in reads it in InitSetting:
// appSetting.b_mode, the operating mode, and thresholdSetting, one entry per
// signal key with its name and network-management alarm ids, which the
// device builds into its threshold table in mode 3 only. The plug-in tests
// nothing it is given (a typo is ignored, a wrong kind throws from the JSON
// library inside the device), so the host checks the block first.
namespace smd::config {

class Section;

// The mode in which the device keeps a threshold-signal table.
constexpr int kThresholdTableMode = 3;

struct DeviceMode {
  int b_mode = 1;  // what a new device runs in when appSetting.b_mode is absent
  bool b_mode_given = false;
  std::size_t threshold_entries = 0;  // members of thresholdSetting

  bool threshold_table() const { return b_mode == kThresholdTableMode; }
};

// Refuses unknown keys and wrong kinds by key path (ConfigError); values the
// plug-in accepts without giving them a meaning (a mode other than 3) pass.
DeviceMode read_device_setting(Section& setting);

}  // namespace smd::config
