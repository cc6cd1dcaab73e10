// Retention with more than one publisher: a row counts as sent once every
// configured publisher has it, so the size bound's first pass (sent rows)
// and a full disk's clean-up never take a row one of them still needs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/history_store.h"
#include "store/sparkplug_store.h"
#include "support/history_rows.h"
#include "support/temp_folder.h"

namespace {

using namespace smd::store;
using namespace smd_test;

struct Case {
  bool mqtt;
  bool sparkplug;
  std::int64_t left;  // rows of the ten left after a sent-only pass
};

TEST(PublishersRetention, SentMeansSentByEveryConfiguredPublisher) {
  // The JSON publisher has all ten rows, the edge node the first four.
  const std::vector<Case> cases = {
      {true, false, 0},
      {false, true, 6},
      {true, true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mqtt " + std::to_string(c.mqtt) + ", sparkplug " + std::to_string(c.sparkplug));
    TempFolder folder("publishers-retention");
    const std::string db = folder.file("history.db");
    auto store = HistoryStore::open(db, HistoryStore::Sync::normal);
    for (std::uint16_t n = 1; n <= 10; ++n) ASSERT_TRUE(save_record(*store, 7, n));
    run_sql(db, "INSERT INTO mqtt_progress (data_id, acked_seq) VALUES (7, 10)");
    SparkplugStore::open(db)->save_progress({{7, 4}});
    store->set_publishers(c.mqtt, c.sparkplug);
    const RetentionPass pass = store->enforce(std::nullopt, 1, true, 100, true);
    EXPECT_EQ(select_text(db, "SELECT count(*) FROM records"),
              (std::vector<std::vector<std::string>>{{std::to_string(c.left)}}));
    EXPECT_EQ(pass.deleted_unsent, 0u);
    // A size bound that may take unsent rows too counts them.
    const RetentionPass any = store->enforce(std::nullopt, 1, true, 100, false);
    EXPECT_EQ(any.deleted_unsent, static_cast<std::uint64_t>(c.left));
  }
}

}  // namespace
