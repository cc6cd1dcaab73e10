// The messages in flight: counted by flow with their bytes, settled by
// message id, and a broker that answers nothing for the stall time while
// messages wait found stalled.
#include "publish/in_flight_ledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using smd::publish::InFlightFlow;
using Ledger = smd::publish::InFlightLedger<std::string>;
using namespace std::chrono_literals;

Ledger::Clock::time_point at(std::chrono::milliseconds ms) {
  return Ledger::Clock::time_point(std::chrono::hours(1) + ms);
}

// At `ms`: add a message, settle one, or start a new connection; then the
// ledger counts `windowed`, `other` and `bytes`, and stalls at `stall_at`
// (none while nothing waits).
struct Step {
  // settle_through: `mid` and every lower id, as one in-order acknowledgement.
  enum class Op { add, settle, settle_through, restart, clear } op;
  std::chrono::milliseconds ms;
  int mid = 0;
  InFlightFlow flow = InFlightFlow::windowed;
  std::size_t bytes = 0;
  std::size_t windowed = 0, other = 0, total_bytes = 0;
  std::optional<std::chrono::milliseconds> stall_at;
};
struct LedgerCase {
  const char* name;
  std::vector<Step> steps;
};
void PrintTo(const LedgerCase& c, std::ostream* out) { *out << c.name; }

using Op = Step::Op;
constexpr auto kWindowed = InFlightFlow::windowed;
constexpr auto kOther = InFlightFlow::other;

class InFlightLedgerTest : public ::testing::TestWithParam<LedgerCase> {};

TEST_P(InFlightLedgerTest, CountsWhatWaitsAndWhenItStalls) {
  Ledger ledger(1000ms);
  int index = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    switch (step.op) {
      case Op::add:
        ledger.add(step.mid, step.flow, step.bytes, "m" + std::to_string(step.mid), at(step.ms));
        break;
      case Op::settle: {
        const std::optional<std::string> note = ledger.settle(step.mid, at(step.ms));
        // Only a message in flight has a note, and it is its own.
        if (note) {
          EXPECT_EQ(*note, "m" + std::to_string(step.mid));
        }
        break;
      }
      case Op::settle_through: {
        const std::string last = "m" + std::to_string(step.mid);
        const std::vector<std::string> notes = ledger.settle_if(
            [&](const std::string& note) { return std::stoi(note.substr(1)) <= step.mid; },
            at(step.ms));
        for (const std::string& note : notes) EXPECT_LE(std::stoi(note.substr(1)), step.mid);
        break;
      }
      case Op::restart:
        ledger.restart(at(step.ms));
        break;
      case Op::clear:
        ledger.clear();
        break;
    }
    EXPECT_EQ(ledger.windowed(), step.windowed);
    EXPECT_EQ(ledger.other(), step.other);
    EXPECT_EQ(ledger.bytes(), step.total_bytes);
    EXPECT_EQ(ledger.stall().at(),
              step.stall_at ? std::optional(at(*step.stall_at)) : std::nullopt);
    if (step.stall_at) {
      EXPECT_FALSE(ledger.stalled(at(*step.stall_at - 1ms)));
      EXPECT_TRUE(ledger.stalled(at(*step.stall_at)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InFlightLedgerTest,
    ::testing::Values(
        // Only windowed messages count bytes against the window.
        LedgerCase{"CountsByFlow",
                   {{Op::add, 0ms, 1, kWindowed, 100, 1, 0, 100, 1000ms},
                    {Op::add, 10ms, 2, kOther, 50, 1, 1, 100, 1000ms},
                    {Op::add, 20ms, 3, kWindowed, 30, 2, 1, 130, 1000ms},
                    {Op::settle, 30ms, 1, kWindowed, 0, 1, 1, 30, 1030ms},
                    {Op::settle, 40ms, 2, kWindowed, 0, 1, 0, 30, 1040ms},
                    {Op::settle, 50ms, 3, kWindowed, 0, 0, 0, 0, std::nullopt}}},
        // An acknowledgement of an id not in flight (forgotten at a lost
        // QoS 0 connection) changes nothing, not even the stall.
        LedgerCase{"AnUnknownIdIsNoProgress",
                   {{Op::add, 0ms, 7, kWindowed, 10, 1, 0, 10, 1000ms},
                    {Op::settle, 500ms, 8, kWindowed, 0, 1, 0, 10, 1000ms},
                    {Op::settle, 600ms, 7, kWindowed, 0, 0, 0, 0, std::nullopt}}},
        // The stall is timed from when something began to wait, not from
        // the last acknowledgement long before.
        LedgerCase{"TheStallIsTimedFromTheFirstWaiting",
                   {{Op::add, 0ms, 1, kWindowed, 10, 1, 0, 10, 1000ms},
                    {Op::settle, 100ms, 1, kWindowed, 0, 0, 0, 0, std::nullopt},
                    {Op::add, 5000ms, 2, kOther, 0, 0, 1, 0, 6000ms},
                    {Op::add, 5500ms, 3, kOther, 0, 0, 2, 0, 6000ms}}},
        // What libmosquitto sends again after a reconnection gets the full
        // time on the new connection; a clear forgets it all.
        LedgerCase{"ARestartGivesTheFullTimeAgain",
                   {{Op::add, 0ms, 1, kWindowed, 10, 1, 0, 10, 1000ms},
                    {Op::restart, 2500ms, 0, kWindowed, 0, 1, 0, 10, 3500ms},
                    {Op::clear, 2600ms, 0, kWindowed, 0, 0, 0, 0, std::nullopt}}},
        // One acknowledgement settles those before it, whatever their flow,
        // and restarts the stall; a later one is left waiting. None
        // matching is no progress.
        LedgerCase{"SettlesThoseBeforeInOneGo",
                   {{Op::add, 0ms, 1, kWindowed, 10, 1, 0, 10, 1000ms},
                    {Op::add, 0ms, 2, kOther, 0, 1, 1, 10, 1000ms},
                    {Op::add, 0ms, 3, kWindowed, 20, 2, 1, 30, 1000ms},
                    {Op::add, 0ms, 4, kWindowed, 40, 3, 1, 70, 1000ms},
                    {Op::settle_through, 300ms, 3, kWindowed, 0, 1, 0, 40, 1300ms},
                    {Op::settle_through, 400ms, 3, kWindowed, 0, 1, 0, 40, 1300ms},
                    {Op::settle_through, 500ms, 4, kWindowed, 0, 0, 0, 0, std::nullopt}}},
        // An id given again replaces what was under it: counted once.
        LedgerCase{"AnIdGivenAgainIsCountedOnce",
                   {{Op::add, 0ms, 5, kWindowed, 10, 1, 0, 10, 1000ms},
                    {Op::add, 10ms, 5, kOther, 0, 0, 1, 0, 1000ms},
                    {Op::settle, 20ms, 5, kWindowed, 0, 0, 0, 0, std::nullopt}}}));

TEST(InFlightLedger, CountsNotesByWhatTheyStandFor) {
  Ledger ledger(1000ms);
  ledger.add(1, kOther, 0, "alarm", at(0ms));
  ledger.add(2, kOther, 0, "status", at(0ms));
  ledger.add(3, kOther, 0, "alarm", at(0ms));
  EXPECT_EQ(ledger.count_if([](const std::string& note) { return note == "alarm"; }), 2u);
}

}  // namespace
