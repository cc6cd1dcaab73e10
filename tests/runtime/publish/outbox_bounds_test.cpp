// The outbox bounds on one device's unsent rows, over a table of rows in
// place of the history: the floors by count and by age, and the oldest row
// they keep.
#include "publish/outbox_bounds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

namespace {

using smd::publish::OutboxFloors;
using smd::store::OutboxRow;

// Rows by (seq, saved_at).
std::vector<OutboxRow> rows_of(const std::vector<std::pair<std::int64_t, std::int64_t>>& table) {
  std::vector<OutboxRow> rows;
  for (const auto& [seq, saved_at] : table) {
    OutboxRow row;
    row.seq = seq;
    row.saved_at = saved_at;
    rows.push_back(row);
  }
  return rows;
}

// Seqs 1..10 saved at 101..110.
const std::vector<OutboxRow> kTen = rows_of({{1, 101},
                                             {2, 102},
                                             {3, 103},
                                             {4, 104},
                                             {5, 105},
                                             {6, 106},
                                             {7, 107},
                                             {8, 108},
                                             {9, 109},
                                             {10, 110}});

struct BoundsCase {
  const char* name;
  std::vector<OutboxRow> rows;
  std::int64_t acked, max_records, cutoff;
  int batch;
  std::int64_t by_count, by_age, oldest_seq, oldest_saved_at;
};
void PrintTo(const BoundsCase& c, std::ostream* out) { *out << c.name; }

class OutboxBoundsTest : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(OutboxBoundsTest, FloorsByCountAndByAge) {
  const BoundsCase& c = GetParam();
  std::vector<int> limits_read;
  const auto rows_after = [&](std::int64_t after, int limit) {
    limits_read.push_back(limit);
    std::vector<OutboxRow> out;
    for (const OutboxRow& row : c.rows) {
      if (row.seq > after && static_cast<int>(out.size()) < limit) out.push_back(row);
    }
    return out;
  };
  const smd::publish::OutboxLimits limits{c.max_records, std::chrono::hours(1)};
  const std::int64_t newest = c.rows.empty() ? c.acked : c.rows.back().seq;
  const OutboxFloors floors =
      smd::publish::outbox_floors(limits, c.acked, newest, c.cutoff, c.batch, rows_after);
  EXPECT_EQ(floors.by_count, c.by_count);
  EXPECT_EQ(floors.by_age, c.by_age);
  EXPECT_EQ(floors.oldest_kept_seq, c.oldest_seq);
  EXPECT_EQ(floors.oldest_kept_saved_at, c.oldest_saved_at);
  // The oldest unsent row alone first: it is young in all but an outage.
  ASSERT_FALSE(limits_read.empty());
  EXPECT_EQ(limits_read.front(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutboxBoundsTest,
    ::testing::Values(BoundsCase{"WithinBothBounds", kTen, 2, 100, 100, 4, 2, 2, 3, 103},
                      BoundsCase{"TooManyDropsTheFirstOnes", kTen, 0, 4, 100, 4, 6, 6, 7, 107},
                      BoundsCase{"TooOldDropsTheFirstOnes", kTen, 0, 100, 105, 4, 0, 4, 5, 105},
                      // The age floor reaches over several reads.
                      BoundsCase{"AnOutageOverManyBatches", kTen, 1, 100, 110, 3, 1, 9, 10, 110},
                      BoundsCase{"AllTooOldKeepsNone", kTen, 0, 100, 200, 4, 0, 10, 0, 0},
                      BoundsCase{"BothBoundsTheHigherFloorWins", kTen, 0, 5, 108, 4, 5, 7, 8, 108},
                      // Gaps in the seqs (rows skipped by a restore) are no rows at all.
                      BoundsCase{"GapsInTheSeqs", rows_of({{3, 50}, {7, 60}, {12, 70}}), 0, 100, 65,
                                 4, 0, 7, 12, 70},
                      BoundsCase{"NothingUnsent", {}, 5, 100, 100, 4, 5, 5, 0, 0}));

}  // namespace
