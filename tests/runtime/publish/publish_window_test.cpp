// A device's publish window over its seqs: what is handed out, what is
// acknowledged, and the floor below which nothing is sent again.
#include "publish/publish_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using smd::publish::PublishWindow;

// One step on a window and what it must say afterwards.
struct WindowStep {
  enum Op { hand_out, acknowledge, skip_to } op;
  std::int64_t seq;
  bool result;  // hand_out, acknowledge: the call's answer; skip_to: covered anything
  // Neither value falls in any case. handed is never below acked: when a skip carries acked past
  // the last seq given out, handed moves up with it.
  std::int64_t acked, handed;
  // Falls only when acked rises, by an acknowledgement that closes a gap or by a skip. An
  // acknowledgement above a gap is accepted but leaves the count unchanged.
  std::size_t in_flight;
};
struct WindowCase {
  const char* name;
  std::int64_t start;
  std::vector<WindowStep> steps;
};
void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

class PublishWindowTest : public ::testing::TestWithParam<WindowCase> {};

// A fresh window must read acked and handed both equal to its start, as if everything up to there
// had been sent and confirmed. The steps then run in order on that one window.
TEST_P(PublishWindowTest, AckedRisesOnlyOverAnUnbrokenRun) {
  const WindowCase& c = GetParam();
  PublishWindow window(c.start);
  EXPECT_EQ(window.acked(), c.start);
  EXPECT_EQ(window.handed(), c.start);
  int step = 0;
  for (const WindowStep& s : c.steps) {
    SCOPED_TRACE("step " + std::to_string(step++));
    switch (s.op) {
      case WindowStep::hand_out:
        EXPECT_EQ(window.hand_out(s.seq), s.result);
        break;
      case WindowStep::acknowledge:
        EXPECT_EQ(window.acknowledge(s.seq), s.result);
        break;
      case WindowStep::skip_to:
        // Only a result above zero counts as having covered something. Skipping to 3 or to 8 with
        // acked at 8 must therefore return nothing above zero.
        EXPECT_EQ(window.skip_to(s.seq) > 0, s.result);
        break;
    }
    EXPECT_EQ(window.acked(), s.acked);
    EXPECT_EQ(window.handed(), s.handed);
    EXPECT_EQ(window.in_flight(), s.in_flight);
  }
}

// These must come before the tables, which use them as the first value of each step to choose the
// call in the switch.
constexpr auto H = WindowStep::hand_out;
constexpr auto A = WindowStep::acknowledge;
constexpr auto S = WindowStep::skip_to;

// In the out-of-order case the window starts at 10 and 11, 12 and 13 are handed out. Acknowledging
// 13 and then 12 answers true but leaves acked at 10, because 11 is missing; acknowledging 11
// joins the run and acked jumps to 13 with nothing in flight. In the case of repeats, 7 was never
// handed out, so its acknowledgement answers false, and handing out 1 again is refused both while
// it is in flight and after it is acknowledged.
INSTANTIATE_TEST_SUITE_P(Cases, PublishWindowTest,
                         ::testing::Values(WindowCase{"InOrder",
                                                      0,
                                                      {{H, 1, true, 0, 1, 1},
                                                       {H, 2, true, 0, 2, 2},
                                                       {A, 1, true, 1, 2, 1},
                                                       {A, 2, true, 2, 2, 0}}},
                                           WindowCase{"OutOfOrderWaitsForTheGap",
                                                      10,
                                                      {{H, 11, true, 10, 11, 1},
                                                       {H, 12, true, 10, 12, 2},
                                                       {H, 13, true, 10, 13, 3},
                                                       {A, 13, true, 10, 13, 3},
                                                       {A, 12, true, 10, 13, 3},
                                                       {A, 11, true, 13, 13, 0}}},
                                           WindowCase{"RepeatsAndStrangersChangeNothing",
                                                      0,
                                                      {{H, 1, true, 0, 1, 1},
                                                       {H, 1, false, 0, 1, 1},
                                                       {A, 7, false, 0, 1, 1},
                                                       {A, 1, true, 1, 1, 0},
                                                       {A, 1, false, 1, 1, 0},
                                                       {H, 1, false, 1, 1, 0}}},
                                           WindowCase{"SkipDropsWhatIsInFlightBelowTheFloor",
                                                      0,
                                                      {{H, 1, true, 0, 1, 1},
                                                       {H, 2, true, 0, 2, 2},
                                                       {H, 3, true, 0, 3, 3},
                                                       {A, 3, true, 0, 3, 3},
                                                       {S, 2, true, 3, 3, 0},
                                                       {A, 1, false, 3, 3, 0}}},
                                           WindowCase{"SkipAboveWhatWasHandedOut",
                                                      5,
                                                      {{H, 6, true, 5, 6, 1},
                                                       {S, 20, true, 20, 20, 0},
                                                       {H, 15, false, 20, 20, 0},
                                                       {H, 21, true, 20, 21, 1}}},
                                           WindowCase{
                                               "SkipBelowAckedIsNothing",
                                               8,
                                               {{S, 3, false, 8, 8, 0}, {S, 8, false, 8, 8, 0}}}),
                         [](const ::testing::TestParamInfo<WindowCase>& param_info) {
                           // Without this function gtest would number the cases; with it, a
                           // failing test is reported by its case name, which must be unique in
                           // the table.
                           return std::string(param_info.param.name);
                         });

}  // namespace
