// The history the status page's chart asks of a run: before the run has set
// its devices up, it is not yet known whether a device or the history is
// there, and the answer says so instead of "not in this run's config".
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "status_api/run_status.h"

namespace {

using namespace smd::status_api;
using Found = smd::metrics::HistorySource::Found;

TEST(RunStatusHistory, IsStartingUntilTheRunFollowsItsDevices) {
  RunStatus status;
  std::string json;
  const auto wanted = [] { return true; };
  const auto line = [](const std::string&) { return true; };
  EXPECT_EQ(status.chart_json(7, std::chrono::hours(1), wanted, json), Found::starting);
  EXPECT_EQ(status.csv_lines(7, std::chrono::hours(1), line), Found::starting);

  status.follow(std::vector<RunStatus::WatchedBus>{});
  EXPECT_EQ(status.chart_json(7, std::chrono::hours(1), wanted, json), Found::no_history);
}

}  // namespace
