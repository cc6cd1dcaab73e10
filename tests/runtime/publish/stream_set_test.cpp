// The set of streams the publisher carries as reloads change the devices:
// an added device gets a stream, a removed one is said to be gone only once
// its rows are all done, a device back in the config (or changed, the same
// dataId) keeps its stream.
#include "publish/stream_set.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

namespace {

using smd::publish::StreamSet;
using State = StreamSet::State;
using Ids = std::vector<std::uint32_t>;

StreamSet::Time at(int s) { return StreamSet::Time(std::chrono::seconds(1800000000 + s)); }

// One step on the set and what it must say afterwards about `id`.
struct SetStep {
  enum Op { follow, drained } op;
  Ids ids;    // follow: the config's devices; drained: {id}
  bool done;  // drained: the stream's rows all done
  int time;   // follow: seconds after the start
  // Expected: follow's change; drained's answer in `due`.
  Ids opened, retiring, resumed;
  bool due;
  std::uint32_t id;
  std::optional<State> state;
  std::optional<int> removed_at;
};
struct SetCase {
  const char* name;
  Ids start;
  std::vector<SetStep> steps;
};
void PrintTo(const SetCase& c, std::ostream* out) { *out << c.name; }

class StreamSetTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(StreamSetTest, FollowsReloadsWithoutLosingAStream) {
  const SetCase& c = GetParam();
  StreamSet set(c.start);
  int index = 0;
  for (const SetStep& step : c.steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    if (step.op == SetStep::follow) {
      const StreamSet::Change change = set.follow(step.ids, at(step.time));
      EXPECT_EQ(change.opened, step.opened);
      EXPECT_EQ(change.retiring, step.retiring);
      EXPECT_EQ(change.resumed, step.resumed);
    } else {
      EXPECT_EQ(set.drained(step.ids.front(), step.done), step.due);
    }
    EXPECT_EQ(set.state(step.id), step.state);
    if (step.removed_at) {
      EXPECT_EQ(set.removed_at(step.id), at(*step.removed_at));
    } else {
      EXPECT_EQ(set.removed_at(step.id), std::nullopt);
    }
  }
}

constexpr auto F = SetStep::follow;
constexpr auto D = SetStep::drained;
constexpr auto live = State::live;
constexpr auto retiring = State::retiring;
constexpr auto removed = State::removed;

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamSetTest,
    ::testing::Values(SetCase{"AddOpensAStreamOfItsOwn",
                              {7},
                              {{F, {7, 9}, false, 1, {9}, {}, {}, false, 9, live, {}},
                               {F, {9, 7}, false, 2, {}, {}, {}, false, 9, live, {}},
                               {D, {9}, true, 0, {}, {}, {}, false, 9, live, {}}}},
                      SetCase{"RemoveWaitsForItsUnsentRows",
                              {7, 8},
                              {{F, {7}, false, 5, {}, {8}, {}, false, 8, retiring, 5},
                               {D, {8}, false, 0, {}, {}, {}, false, 8, retiring, 5},
                               {D, {8}, true, 0, {}, {}, {}, true, 8, removed, 5},
                               // Said once: the next look at it is not due again.
                               {D, {8}, true, 0, {}, {}, {}, false, 8, removed, 5},
                               {F, {7}, false, 9, {}, {}, {}, false, 8, removed, 5}}},
                      SetCase{"RowsCommittedLateMakeItRetireAgain",
                              {7, 8},
                              {{F, {7}, false, 5, {}, {8}, {}, false, 8, retiring, 5},
                               {D, {8}, true, 0, {}, {}, {}, true, 8, removed, 5},
                               {D, {8}, false, 0, {}, {}, {}, false, 8, retiring, 5},
                               {D, {8}, true, 0, {}, {}, {}, true, 8, removed, 5}}},
                      SetCase{"RemovedThenAddedAgainResumes",
                              {7, 8},
                              {{F, {7}, false, 5, {}, {8}, {}, false, 8, retiring, 5},
                               {F, {7, 8}, false, 6, {}, {}, {8}, false, 8, live, {}},
                               {D, {8}, true, 0, {}, {}, {}, false, 8, live, {}},
                               {F, {7}, false, 7, {}, {8}, {}, false, 8, retiring, 7},
                               {D, {8}, true, 0, {}, {}, {}, true, 8, removed, 7},
                               {F, {8}, false, 8, {}, {7}, {8}, false, 8, live, {}}}},
                      // A changed device is removed and added anew by the host, with the
                      // same dataId: for the streams it is still there.
                      SetCase{"ChangedKeepsItsStream",
                              {7, 8},
                              {{F, {8, 7}, false, 3, {}, {}, {}, false, 8, live, {}},
                               {D, {8}, true, 0, {}, {}, {}, false, 8, live, {}}}},
                      SetCase{"UnknownIsNeverDue",
                              {7},
                              {{D, {3}, true, 0, {}, {}, {}, false, 3, std::nullopt, {}}}}));

}  // namespace
