/*
 * Checks that a reported event reaches the sinks subscribed at that moment, with its time filled
 * in. The lifetime of each subscription object decides who listens, so the nested scopes end one
 * sink before the other and then both.
 */
#include "base/diagnostics.h"

#include <gtest/gtest.h>

#include <vector>

namespace smd::base {
namespace {

TEST(Diagnostics, EverySinkListeningGetsTheEventStampedAndNoneAfterItStops) {
  set_log_level(LogLevel::error);  // keep the test's own stderr quiet
  std::vector<DiagnosticEvent> first;
  std::vector<DiagnosticEvent> second;
  {
    const DiagnosticSubscription a([&](const DiagnosticEvent& e) { first.push_back(e); });
    {
      const DiagnosticSubscription b([&](const DiagnosticEvent& e) { second.push_back(e); });
      DiagnosticEvent event;
      event.kind = EventKind::device_state;
      event.level = LogLevel::warn;
      event.data_id = 7;
      event.text = "device 7 is offline";
      const auto before = std::chrono::system_clock::now();
      report_event(event);
      ASSERT_EQ(second.size(), 1u);
      // The event was sent with no time of its own, so a time at or after `before` must have been
      // set during the report.
      EXPECT_GE(second[0].time, before);
      EXPECT_EQ(second[0].text, "device 7 is offline");
      EXPECT_EQ(second[0].data_id, 7u);
    }
    DiagnosticEvent later;
    later.kind = EventKind::history;
    later.text = "history database h.db: saving again";
    report_event(later);
  }
  // Both subscriptions are gone here, so the counts stay at two and one.
  report_event(DiagnosticEvent{});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].kind, EventKind::history);
  EXPECT_EQ(second.size(), 1u);
  set_log_level(LogLevel::info);
}

}  // namespace
}  // namespace smd::base
