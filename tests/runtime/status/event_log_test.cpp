/*
 * Overfills a small bounded event log and reads it back: five events added to a log of three leave
 * e, d and c, and asking for ten gives just those, or nothing while it is empty.
 */
#include "status/event_log.h"

#include <gtest/gtest.h>

#include <string>

namespace smd::status {
namespace {

DiagnosticEvent said(const std::string& text) {
  DiagnosticEvent e;
  e.text = text;
  return e;
}

TEST(EventLog, KeepsTheNewestWithinItsBoundAndGivesThemNewestFirst) {
  EventLog log(3);
  EXPECT_TRUE(log.newest(10).empty());
  for (const char* text : {"a", "b", "c", "d", "e"}) log.add(said(text));
  const std::vector<DiagnosticEvent> all = log.newest(10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].text, "e");
  EXPECT_EQ(all[1].text, "d");
  EXPECT_EQ(all[2].text, "c");
  const std::vector<DiagnosticEvent> two = log.newest(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].text, "d");
}

}  // namespace
}  // namespace smd::status
