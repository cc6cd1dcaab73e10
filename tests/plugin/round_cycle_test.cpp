// Round completion on the template: what the host sees, in which order, and
// what the round leaves behind.
#include <gtest/gtest.h>

#include <array>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/device_probes.h"
#include "support/recording_controller.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Services = std::vector<std::string>;

// The stamp as the host lays it out, worked out here from the time itself.
Bytes expected_stamp(const boost::posix_time::ptime& time) {
  const auto day = time.date();
  const auto clock = time.time_of_day();
  const int year = day.year();
  return Bytes{static_cast<unsigned char>(year & 0xFF),
               static_cast<unsigned char>(year >> 8),
               static_cast<unsigned char>(day.month().as_number()),
               static_cast<unsigned char>(day.day().as_number()),
               static_cast<unsigned char>(clock.hours()),
               static_cast<unsigned char>(clock.minutes()),
               static_cast<unsigned char>(clock.seconds())};
}

std::string run_round(TemplateProbe& device) {
  testing::internal::CaptureStdout();
  device.RoundDone();
  return testing::internal::GetCapturedStdout();
}

TEST(RoundDone, HostSeesPublicationResetChecksBatchAndHistoryInOrder) {
  TemplateProbe device;
  auto recorder = attach_recorder(device, 7);
  device.ao_names_ = {"a", "b"};
  device.ao_values_ = {{"a", 1.5f}, {"b", -2.25f}};

  const auto before = boost::posix_time::second_clock::local_time();
  EXPECT_EQ(run_round(device), "rvSize is 0\n");
  const auto after = boost::posix_time::second_clock::local_time();

  EXPECT_EQ(recorder->services(), (Services{"SendSP", "Reset", "RunCheckThreshold", "CheckAOReport",
                                            "CheckThreshold", "CheckAOReport", "CheckThreshold",
                                            "DoBatchCheckThreshold", "SaveDeviceHistory"}));
  EXPECT_EQ(device.overridden_send_sp_calls, 0) << "publication went through a driver override";

  const auto& sent = recorder->at("SendSP");
  EXPECT_EQ(sent.number, kQV520RecordType);
  EXPECT_EQ(sent.count, static_cast<int>(qv520::kRecordLength));
  EXPECT_FALSE(sent.flag);
  const auto& saved = recorder->at("SaveDeviceHistory");
  EXPECT_EQ(saved.count, static_cast<int>(qv520::kRecordLength));
  EXPECT_EQ(saved.bytes, sent.bytes);
  EXPECT_EQ(sent.bytes, device.record_bytes());

  // A round before any poll publishes the zeroed record with its stamp.
  EXPECT_EQ(Bytes(sent.bytes.begin(), sent.bytes.begin() + qv520::kStampOffset),
            Bytes(qv520::kStampOffset, 0x00));
  EXPECT_GE(device.last_round_time_, before);
  EXPECT_LE(device.last_round_time_, after);
  EXPECT_EQ(device.last_round_time_.time_of_day().fractional_seconds(), 0);
  EXPECT_EQ(Bytes(sent.bytes.begin() + qv520::kStampOffset, sent.bytes.end()),
            expected_stamp(device.last_round_time_));

  for (const std::string name : {"a", "b"}) {
    const std::size_t nth = name == "a" ? 0 : 1;
    const auto& report = recorder->at("CheckAOReport", nth);
    EXPECT_EQ(report.key, name);
    EXPECT_EQ(report.value, device.ao_values_.at(name));
    const auto& threshold = recorder->at("CheckThreshold", nth);
    EXPECT_EQ(threshold.key, name);
    EXPECT_EQ(threshold.text, "");
    EXPECT_EQ(threshold.number, 1);
    EXPECT_EQ(threshold.value, device.ao_values_.at(name));
    EXPECT_EQ(threshold.value_ref, &device.ao_values_.at(name))
        << "CheckThreshold got a copy, not the host's stored value";
  }

  EXPECT_TRUE(device.data_valid_);
  EXPECT_EQ(device.comm_status_, 1);
  EXPECT_TRUE(device.batch_rules_.empty());
}

TEST(RoundDone, SkipsNamesWithoutValueAndChecksRepeatedNamesEachTime) {
  TemplateProbe device;
  auto recorder = attach_recorder(device, 7);
  device.ao_names_ = {"a", "missing", "a", "b"};
  device.ao_values_ = {{"a", 1.0f}, {"b", 2.0f}};
  const std::map<std::string, float> values_before = device.ao_values_;

  run_round(device);

  std::vector<std::string> checked;
  for (const auto& call : recorder->calls) {
    if (call.service == "CheckAOReport" || call.service == "CheckThreshold") {
      checked.push_back(call.service + " " + call.key);
    }
  }
  EXPECT_EQ(checked,
            (std::vector<std::string>{"CheckAOReport a", "CheckThreshold a", "CheckAOReport a",
                                      "CheckThreshold a", "CheckAOReport b", "CheckThreshold b"}));
  EXPECT_EQ(device.ao_values_, values_before) << "the walk inserted a value";
  EXPECT_EQ(device.ao_names_.size(), 4u);
}

struct ReportCase {
  const char* what;
  bool need_report_before;
  std::vector<std::string> names;
  std::map<std::string, bool> ao_results;
  int batch_result;
  bool need_report_after;
};

TEST(RoundDone, NeedReportIsTheOrOfThisRoundsResultsOnly) {
  const ReportCase cases[] = {
      {"earlier true does not carry over", true, {"a", "b"}, {}, 0, false},
      {"no signals: the batch result alone", true, {}, {}, 0, false},
      {"no signals, batch reports", false, {}, {}, 1, true},
      {"batch result nonzero but not 1", false, {"a"}, {}, -7, true},
      {"first signal reports", false, {"a", "b"}, {{"a", true}}, 0, true},
      {"last signal reports", false, {"a", "b"}, {{"b", true}}, 0, true},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.what);
    TemplateProbe device;
    auto recorder = attach_recorder(device, 7);
    recorder->ao_report_results = c.ao_results;
    recorder->batch_result = c.batch_result;
    device.ao_names_ = c.names;
    device.ao_values_ = {{"a", 1.0f}, {"b", 2.0f}};
    device.need_report_ = c.need_report_before;

    run_round(device);

    EXPECT_FALSE(device.need_report_at_hook) << "not cleared before the checks";
    EXPECT_EQ(device.need_report_, c.need_report_after);
    // A report from one signal never spares the others their checks.
    std::size_t reports = 0, thresholds = 0;
    for (const auto& call : recorder->calls) {
      reports += call.service == "CheckAOReport";
      thresholds += call.service == "CheckThreshold";
    }
    EXPECT_EQ(reports, c.names.size());
    EXPECT_EQ(thresholds, c.names.size());
    ASSERT_NE(recorder->find("DoBatchCheckThreshold"), nullptr);
  }
}

TEST(RoundDone, CountsHandsOnAndEmptiesTheBatchRules) {
  TemplateProbe device;
  auto recorder = attach_recorder(device, 7);
  device.batch_rules_.resize(3);
  device.batch_rules_[1].signal_key = "a";

  EXPECT_EQ(run_round(device), "rvSize is 3\n");
  EXPECT_EQ(recorder->at("DoBatchCheckThreshold").count, 3);
  EXPECT_TRUE(device.batch_rules_.empty());

  EXPECT_EQ(run_round(device), "rvSize is 0\n");
  EXPECT_EQ(recorder->at("DoBatchCheckThreshold", 1).count, 0);
}

TEST(RoundDone, HostFailureStopsTheRoundWhereItHappens) {
  struct FailureCase {
    const char* service;
    Services seen;
    const char* output;
  };
  const FailureCase cases[] = {
      {"CheckAOReport", {"SendSP", "Reset", "RunCheckThreshold", "CheckAOReport"}, ""},
      {"DoBatchCheckThreshold",
       {"SendSP", "Reset", "RunCheckThreshold", "CheckAOReport", "CheckThreshold",
        "DoBatchCheckThreshold"},
       "rvSize is 2\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.service);
    TemplateProbe device;
    auto recorder = attach_recorder(device, 7);
    recorder->failing_service = c.service;
    device.ao_names_ = {"a"};
    device.ao_values_ = {{"a", 1.0f}};
    device.batch_rules_.resize(2);

    testing::internal::CaptureStdout();
    EXPECT_THROW(device.RoundDone(), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);

    EXPECT_EQ(recorder->services(), c.seen);
    EXPECT_EQ(device.batch_rules_.size(), 2u) << "rules dropped by a round that did not finish";
    EXPECT_TRUE(device.data_valid_);
    EXPECT_EQ(device.comm_status_, 1);
  }
}

}  // namespace
