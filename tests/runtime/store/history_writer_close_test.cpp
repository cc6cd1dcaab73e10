// Closing the history writer: the stop wakes a writer that waits for its
// next housekeeping pass or commit, whatever its clock says, so a shutdown
// never waits for the writer's schedule.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "store/history_store.h"
#include "store/history_writer.h"
#include "support/counted_writer_clock.h"
#include "support/history_rows.h"
#include "support/temp_folder.h"

namespace {

using namespace smd::store;
using namespace std::chrono_literals;

struct CloseCase {
  const char* name;
  int queued;  // records saved just before the close
};

class WriterClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(WriterClose, ReturnsWithoutTheWritersClockMoving) {
  TempFolder folder("writer-close");
  const std::string path = folder.file("history.db");
  auto steady = std::make_shared<CountedWriterClock>();
  HistoryWriterOptions options;
  options.steady = steady;
  options.housekeeping_interval = 10min;
  options.commit_interval = 10min;
  options.reserve_bytes = 0;
  auto writer = std::make_unique<HistoryWriter>(HistoryStore::open(path), options);
  for (int i = 0; i < GetParam().queued; ++i) {
    const std::vector<unsigned char> bytes =
        smd_test::record_bytes(1, static_cast<std::uint16_t>(i));
    ASSERT_TRUE(
        writer->save(1, kQV520RecordType, smd_test::kSavedTime, bytes.data(), bytes.size()));
  }
  // The writer waits for its schedule: past its first pass, and the records'
  // commit not due for ten minutes by its clock.
  ASSERT_TRUE(eventually([&] { return steady->waits() >= 2; }));
  // On its own thread: a close that never returns fails here, not by hanging the suite.
  auto closed = std::async(std::launch::async, [&] { writer->close(30s); });
  const bool returned = closed.wait_for(20s) == std::future_status::ready;
  if (!returned) steady->advance(1h);  // lets a stuck writer go, so the test ends
  closed.wait();
  EXPECT_TRUE(returned) << "close() waited for the writer's clock";
  EXPECT_EQ(writer->counts().saved, static_cast<std::uint64_t>(GetParam().queued));
  EXPECT_EQ(writer->counts().lost(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Queues, WriterClose,
                         ::testing::Values(CloseCase{"Idle", 0}, CloseCase{"WithRecordsQueued", 3}),
                         [](const ::testing::TestParamInfo<CloseCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
