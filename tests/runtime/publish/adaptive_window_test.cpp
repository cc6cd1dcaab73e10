// The window of records in flight: doubled while a larger one brings
// clearly more acknowledgements a second, kept or given back where it no
// longer does, halved by a lost connection; rounds timed by times given.
#include "publish/adaptive_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace {

using smd::publish::AdaptiveWindow;
using smd::publish::WindowLimits;
using namespace std::chrono_literals;

constexpr WindowLimits kLimits{4, 32, 1000};

// A connection comes up, a round of a window's acknowledgements lasts
// `duration` (records waited for room in it when `waited`), or a connection
// is lost; then the window has `size` and may still grow when `growing`.
struct Step {
  enum class Op { connected, round, lost } op;
  bool waited = false;
  std::chrono::milliseconds duration{0};
  std::size_t size = 0;
  bool growing = true;
  // Records each acknowledgement covers (the edge node's barrier covers
  // many); 0 is one.
  std::size_t batch = 0;
};
struct WindowCase {
  const char* name;
  std::vector<Step> steps;
};
void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

using Op = Step::Op;

class AdaptiveWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(AdaptiveWindowTest, GrowsOnlyWhileItPays) {
  AdaptiveWindow window(kLimits);
  AdaptiveWindow::Clock::time_point now(std::chrono::hours(1));
  int index = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    switch (step.op) {
      case Op::connected:
        window.connected(now);
        break;
      case Op::round: {
        if (step.waited) window.waited_for_room();
        now += step.duration;
        const std::size_t batch = step.batch == 0 ? 1 : step.batch;
        for (std::size_t n = window.size(); n > 0; n -= std::min(n, batch)) {
          window.acknowledged(now, std::min(n, batch));
        }
        break;
      }
      case Op::lost:
        window.lost();
        break;
    }
    EXPECT_EQ(window.size(), step.size);
    EXPECT_EQ(window.growing(), step.growing);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdaptiveWindowTest,
    ::testing::Values(
        // 40, 80, 160, 320 acknowledgements a second: doubled up to the largest.
        WindowCase{"DoublesUpToTheLargest",
                   {{Op::connected, false, 0ms, 4, true},
                    {Op::round, true, 100ms, 8, true},
                    {Op::round, true, 100ms, 16, true},
                    {Op::round, true, 100ms, 32, true},
                    {Op::round, true, 100ms, 32, true}}},
        // 40 then 50 a second: a quarter more does not pay; kept, growing stops.
        WindowCase{"StopsWhereALargerWindowBringsTooLittle",
                   {{Op::connected, false, 0ms, 4, true},
                    {Op::round, true, 100ms, 8, true},
                    {Op::round, true, 160ms, 8, false},
                    {Op::round, true, 10ms, 8, false}}},
        // 40 then 20 a second: the larger window did worse, so it is given back.
        WindowCase{"GivesBackAStepThatDidWorse",
                   {{Op::connected, false, 0ms, 4, true},
                    {Op::round, true, 100ms, 8, true},
                    {Op::round, true, 400ms, 4, false}}},
        // A round with room to spare says nothing of the link.
        WindowCase{"StaysWhileRecordsNeverWaitForRoom",
                   {{Op::connected, false, 0ms, 4, true},
                    {Op::round, false, 10ms, 4, true},
                    {Op::round, false, 1ms, 4, true}}},
        // A loss gives back one step (never below the first); the next
        // connection measures anew and may grow again.
        WindowCase{"ALossHalvesAndTheNextConnectionGrowsAgain",
                   {{Op::connected, false, 0ms, 4, true},
                    {Op::round, true, 100ms, 8, true},
                    {Op::round, true, 100ms, 16, true},
                    {Op::round, true, 400ms, 8, false},
                    {Op::lost, false, 0ms, 4, false},
                    {Op::lost, false, 0ms, 4, false},
                    {Op::connected, false, 0ms, 4, true},
                    {Op::round, true, 100ms, 8, true}}},
        // Acknowledgements that each cover several records end rounds as
        // the single ones do: doubled up to the largest, halved by a loss.
        WindowCase{"BatchedAcknowledgementsCountEveryRecord",
                   {{Op::connected, false, 0ms, 4, true},
                    {Op::round, true, 100ms, 8, true, 2},
                    {Op::round, true, 100ms, 16, true, 4},
                    {Op::round, true, 100ms, 32, true, 16},
                    {Op::lost, false, 0ms, 16, true},
                    {Op::round, true, 1000ms, 8, false, 16}}}));

TEST(AdaptiveWindow, IsFullByRecordsOrByBytes) {
  const AdaptiveWindow window(kLimits);
  struct Case {
    std::size_t in_flight, bytes;
    bool full;
  };
  const Case cases[] = {{0, 0, false}, {3, 999, false}, {4, 0, true}, {1, 1000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in_flight) + " records, " + std::to_string(c.bytes) + " bytes");
    EXPECT_EQ(window.full(c.in_flight, c.bytes), c.full);
  }
}

}  // namespace
