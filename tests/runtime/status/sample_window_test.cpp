// The recent values behind the status page's plots: bounded however long a
// device is polled, one point per spacing, oldest first, only the span.
#include "status/sample_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "status/device_status_board.h"

namespace smd::status {
namespace {

using namespace std::chrono_literals;

TEST(SampleWindow, KeepsOnePointPerSpacingAndNoMoreThanItsCapacity) {
  SampleWindow window(2, WindowOptions{100s, 10});  // a point every 10 s at most
  std::int64_t t = 1'000'000;
  for (int i = 0; i < 1000; ++i, t += 1000) window.add(t, {float(i), -float(i)});
  EXPECT_EQ(window.size(), 10u);
  const SampleWindow::Points points = window.since(0, t - 1000);  // now: the last sample
  ASSERT_EQ(points.times.size(), 10u);
  for (std::size_t i = 1; i < points.times.size(); ++i) {
    EXPECT_EQ(points.times[i] - points.times[i - 1], 10000) << i;
  }
  EXPECT_EQ(points.values[0].back(), 990.0f);
  EXPECT_EQ(points.values[1].back(), -990.0f);
}

TEST(SampleWindow, GivesOnlyWhatIsNewerThanAskedAndWithinTheSpan) {
  SampleWindow window(1, WindowOptions{60s, 60});
  for (std::int64_t s = 0; s < 30; ++s) window.add(s * 1000, {float(s)});
  EXPECT_EQ(window.since(20'000, 30'000).times.size(), 9u);  // 21..29
  EXPECT_EQ(window.since(0, 80'000).times.size(), 9u);       // the span reaches back to 20 s
  EXPECT_EQ(window.since(29'000, 30'000).times.size(), 0u);
  // A sample older than the newest kept one is not taken.
  window.add(5'000, {99});
  EXPECT_EQ(window.since(0, 30'000).values[0].back(), 29.0f);
  // A value that is not a number stays one: the plot shows a gap.
  window.add(40'000, {std::numeric_limits<float>::quiet_NaN()});
  EXPECT_TRUE(std::isnan(window.since(39'000, 40'000).values[0].at(0)));
}

TEST(DeviceStatusBoard, FollowsReportsRecordsAndAlarms) {
  DeviceConfig config;
  config.data_id = 7;
  config.signals["val_0504"].high = 10.0f;
  DeviceStatusBoard status(config);
  EXPECT_EQ(status.snapshot().state, DeviceState::unknown);
  const SystemClock::time_point at = SystemClock::now();
  status.offline(at, 3, "no answer");
  DeviceSnapshot s = status.snapshot();
  EXPECT_EQ(s.state, DeviceState::offline);
  EXPECT_EQ(s.cause, "no answer");
  EXPECT_EQ(s.failed_rounds, 3);
  EXPECT_EQ(s.since, at);
  status.online(at + 1s);
  s = status.snapshot();
  EXPECT_EQ(s.state, DeviceState::online);
  EXPECT_EQ(s.cause, "");
  EXPECT_TRUE(s.signals.empty());  // no record yet
  EXPECT_TRUE(status.samples(0, 0).times.empty());
}

}  // namespace
}  // namespace smd::status
