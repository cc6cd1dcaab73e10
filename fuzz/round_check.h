#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "probed_qv520.h"
#include "qv520/QV520.h"
#include "support/recording_controller.h"

namespace qv520_fuzz {

// What the host checks of one round should come to, worked out from the
// host state before the round starts.
struct ExpectedChecks {
  std::size_t signal_pairs = 0;  // CheckAOReport + CheckThreshold per listed signal with a value
  bool need_report = false;
};

inline ExpectedChecks expect_checks(const ProbedQV520& device, const RecordingController& host) {
  ExpectedChecks expected;
  for (const std::string& name : device.ao_names_) {
    if (device.ao_values_.count(name) == 0) continue;
    ++expected.signal_pairs;
    auto result = host.ao_report_results.find(name);
    if (result != host.ao_report_results.end() && result->second) expected.need_report = true;
  }
  if (host.batch_result != 0) expected.need_report = true;
  return expected;
}

inline bool same_bytes(const std::vector<unsigned char>& sent, const RecordBytes& record) {
  return sent.size() == record.size() && std::equal(sent.begin(), sent.end(), record.begin());
}

// The host calls of one operation hold exactly one completed round: the
// record the device now holds published and saved as its 91 bytes, the
// per-signal checks in between, and the round's marks on the host state.
inline void require_one_round(const ProbedQV520& device, const RecordingController& host,
                              const ExpectedChecks& expected) {
  const auto& calls = host.calls;
  const RecordBytes record = bytes_of(device.data_);
  require(calls.size() == 4 + 2 * expected.signal_pairs,
          "a round makes one call per step and signal");

  const RecordingController::Call& sent = calls.front();
  require(sent.service == "SendSP", "a round publishes first");
  require(sent.number == kQV520RecordType, "records are published under type 5050");
  require(!sent.flag, "records are published at once, not delayed");
  require(sent.count == static_cast<int>(sizeof(QV520_Data_t)), "published records are 91 bytes");
  require(same_bytes(sent.bytes, record), "the published record is the one the device holds");
  require(calls[1].service == "Reset", "publication is followed by the serial reset");

  std::size_t at = 2;
  for (std::size_t pair = 0; pair < expected.signal_pairs; ++pair, at += 2) {
    require(calls[at].service == "CheckAOReport", "each listed signal is report-checked first");
    require(calls[at + 1].service == "CheckThreshold", "then threshold-checked");
    require(calls[at + 1].key == calls[at].key, "both checks of a signal name the same signal");
    require(calls[at + 1].text.empty() && calls[at + 1].number == 1,
            "the threshold check gets an empty text and kind 1");
  }
  require(calls[at].service == "DoBatchCheckThreshold", "the batch check follows the signals");
  const RecordingController::Call& saved = calls[at + 1];
  require(saved.service == "SaveDeviceHistory", "a round ends by saving the record");
  require(saved.count == static_cast<int>(sizeof(QV520_Data_t)), "saved records are 91 bytes");
  require(saved.bytes == sent.bytes, "history gets the bytes that were published");

  require(device.data_valid_, "a completed round leaves the data valid");
  require(device.comm_status_ == 1, "a completed round sets the link status to 1");
  require(device.batch_rules_.empty(), "a completed round empties the batch rules");
  require(device.need_report_ == expected.need_report,
          "the report flag is the OR of this round's check results");
}

}  // namespace qv520_fuzz
