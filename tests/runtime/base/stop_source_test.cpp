/*
 * Checks both ways to notice a stop: a timed wait, which returns true when its time ran out and
 * false on a stop, and a descriptor for use in poll().
 */
#include "base/stop_source.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

namespace smd::base {
namespace {

using namespace std::chrono_literals;

TEST(StopSource, AWaitRunsOutWithoutAStopAndEndsAtOnceOnOne) {
  StopSource stop;
  EXPECT_TRUE(stop.wait_for(5ms));
  EXPECT_FALSE(stop.stop_requested());

  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto started = StopSource::Clock::now();
  EXPECT_FALSE(stop.wait_for(60s));
  stopper.join();
  // Far below the 60s asked for, yet with ample slack for a slow machine.
  EXPECT_LT(StopSource::Clock::now() - started, 10s);
  EXPECT_TRUE(stop.stop_requested());
  // A stop stays requested: later waits end at once, however often.
  EXPECT_FALSE(stop.wait_for(60s));
  stop.request_stop();
  EXPECT_FALSE(stop.wait_until(StopSource::Clock::now() + 60s));
}

TEST(StopSource, DescriptorBecomesReadableAtTheStopAndStaysSo) {
  StopSource stop;
  pollfd watched{stop.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&watched, 1, 0), 0);
  stop.request_stop();
  // The second round shows that polling does not use up the readiness.
  for (int i = 0; i < 2; ++i) {
    watched.revents = 0;
    ASSERT_EQ(::poll(&watched, 1, 1000), 1);
    EXPECT_TRUE(watched.revents & POLLIN);
  }
}

}  // namespace
}  // namespace smd::base
