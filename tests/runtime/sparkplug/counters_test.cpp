#include <gtest/gtest.h>

#include "sparkplug/bd_seq.h"
#include "sparkplug/sequence_counter.h"
#include "sparkplug/sparkplug_error.h"

namespace smd::sparkplug {
namespace {

TEST(SparkplugSequence, BirthIsZeroThenEachMessageOneMoreWrappingAt256) {
  SequenceCounter seq;
  EXPECT_EQ(seq.start_birth(), 0);
  for (int expected = 1; expected <= 255; ++expected) ASSERT_EQ(seq.take(), expected);
  EXPECT_EQ(seq.take(), 0);
  EXPECT_EQ(seq.take(), 1);
  EXPECT_EQ(seq.start_birth(), 0);  // a rebirth starts over
  EXPECT_EQ(seq.take(), 1);
}

TEST(SparkplugBdSeq, EachConnectTakesTheSavedValueAndSavesTheNext) {
  InMemoryBdSeqStore store;
  EXPECT_EQ(take_bd_seq_for_connect(store), 0);  // the first session ever
  EXPECT_EQ(store.load_next(), 1);
  EXPECT_EQ(take_bd_seq_for_connect(store), 1);
  store.save_next(255);  // as a restart finds it
  EXPECT_EQ(take_bd_seq_for_connect(store), 255);
  EXPECT_EQ(store.load_next(), 0);
  EXPECT_EQ(take_bd_seq_for_connect(store), 0);
}

// A store that cannot save: no bdSeq may be handed out, or a restart would
// reuse the one the broker's will still carries.
class FullStore : public BdSeqStore {
 public:
  std::optional<std::uint8_t> load_next() override { return 7; }
  void save_next(std::uint8_t) override { throw SparkplugError("history.db: disk full"); }
};

TEST(SparkplugBdSeq, ASaveThatFailsHandsOutNothing) {
  FullStore store;
  EXPECT_THROW(take_bd_seq_for_connect(store), SparkplugError);
}

}  // namespace
}  // namespace smd::sparkplug
