// check's verdict on a history another host holds: refused while the list
// of locks tells so, a warning that says it cannot tell when that list
// cannot be read, never a plain "ok".
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "check/output_probes.h"
#include "store/history_lock.h"
#include "store/history_store.h"
#include "support/temp_folder.h"

namespace {

using namespace smd::store;
using namespace smd::check;

TEST(HistoryProbe, AHeldHistoryIsNeverOkEvenWhenTheLocksCannotBeRead) {
  TempFolder folder("history-probe");
  const std::string db = folder.file("history.db");
  HistoryStore::open(db);
  const std::string missing = folder.file("no-locks-here");
  std::string a_folder = folder.file("");
  a_folder.pop_back();
  struct Case {
    std::string locks;
    OutputVerdict::Level level;
    std::string text;
  };
  const Case cases[] = {
      {"/proc/locks", OutputVerdict::Level::refused,
       "in use by another smd-host (pid " + std::to_string(getpid()) + " on "},
      {missing, OutputVerdict::Level::warning,
       "cannot tell whether another smd-host holds it (cannot read " + missing +
           ": No such file or directory)"},
      {a_folder, OutputVerdict::Level::warning,
       "cannot tell whether another smd-host holds it (cannot read " + a_folder +
           ": Is a directory)"},
  };
  {
    const HistoryLock lock = HistoryLock::acquire(db);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.locks);
      const OutputVerdict verdict = probe_history(db, c.locks);
      EXPECT_EQ(verdict.level, c.level) << verdict.text;
      EXPECT_NE(verdict.text.find(c.text), std::string::npos) << verdict.text;
    }
  }
  // Released: the same history is fine, as far as a readable list tells.
  EXPECT_EQ(probe_history(db).level, OutputVerdict::Level::ok) << probe_history(db).text;
  EXPECT_EQ(probe_history(db, missing).level, OutputVerdict::Level::warning);
}

}  // namespace
