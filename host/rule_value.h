#pragma once

#include <string>

// One rule of the host's batch threshold check. Devices only hold these,
// hand them to DoBatchCheckThreshold and drop them; the host gives the
// members their meaning.
struct rule_value {
  long rule_id = 0;
  std::string signal_key;
  std::string condition;
  long level = 0;
  long threshold = 0;
  std::string alarm_text;
  std::string alarm_id;
  long flags = 0;
};
