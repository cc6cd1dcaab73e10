// A run's start-up refused half-way, in process: the parts it had started
// go in order, so the history it opened is closed and its lock released
// before the refusal reaches the caller, and another run can take it.
#include "app/host_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/errors.h"
#include "store/history_lock.h"
#include "store/history_store.h"
#include "support/history_rows.h"
#include "support/host_config.h"
#include "support/qv520_round_image.h"
#include "support/temp_folder.h"

namespace {

using host_config::device;
using host_config::HostConfig;
using host_config::simulator;
using smd::app::HostRun;
using smd::app::RunOptions;
using smd::store::HistoryLock;
using smd::store::HistoryStore;

TEST(HostRun, StartUpRefusedAfterTheHistoryOpenedClosesItAndReleasesItsLock) {
  TempFolder folder("smd-host-run");
  folder.write("registers.json", register_file());
  const std::string db = folder.file("history.db");
  {
    const std::shared_ptr<HistoryStore> history = HistoryStore::open(db);
    ASSERT_TRUE(smd_test::save_record(*history, 7, 1));
  }
  RunOptions options;
  options.config = HostConfig({device(7, simulator("registers.json"))}).write(folder);
  options.history = db;
  // The record stream opens after the history: a folder that is not there
  // refuses it.
  options.records = folder.file("no-such-folder/records.jsonl");

  try {
    HostRun run(options);
    FAIL() << "a record stream in a missing folder was taken";
  } catch (const smd::base::ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find(options.records), std::string::npos) << e.what();
  }

  // The last connection closed: SQLite folds its log back and removes it.
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  // The database was there before: it stays, whole, with its row.
  EXPECT_EQ(smd_test::integrity_check(db), "ok");
  EXPECT_EQ(HistoryStore::open_read_only(db)->query(std::nullopt, std::nullopt).size(), 1u);
  // The flock is per open file: one still held here refuses this one.
  EXPECT_NO_THROW(HistoryLock::acquire(db));
}

}  // namespace
