#include "poll/device_health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace smd::poll {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = DeviceHealth::Clock;

struct Said {
  LogLevel level;
  std::string text;
  bool operator==(const Said& other) const { return level == other.level && text == other.text; }
};

std::ostream& operator<<(std::ostream& out, const Said& said) {
  return out << static_cast<int>(said.level) << " " << said.text;
}

// One round of a script: at `at` after the start, completed or failed with
// a cause, or the device declared offline.
struct Round {
  milliseconds at;
  enum { ok, failed, offline } what;
  FailureCause cause = FailureCause::timeout;
};

std::vector<Said> run(const std::vector<Round>& rounds) {
  DeviceHealth health(21);
  const Clock::time_point start{};
  std::vector<Said> said;
  for (const Round& round : rounds) {
    std::vector<DiagnosticEvent> events;
    switch (round.what) {
      case Round::ok:
        events = health.round_completed(start + round.at);
        break;
      case Round::failed:
        events = health.round_failed(start + round.at, round.cause, "device 21: read failed");
        break;
      case Round::offline:
        events = health.went_offline(start + round.at, 3, 10000, "no answer");
        break;
    }
    for (const DiagnosticEvent& e : events) {
      EXPECT_EQ(e.data_id, 21u);
      said.push_back({e.level, e.text});
    }
  }
  return said;
}

// Rounds every second for `count` seconds from `from`, failing where `fails` says.
std::vector<Round> every_second(int from, int count, const std::vector<int>& fails,
                                FailureCause cause = FailureCause::timeout) {
  std::vector<Round> rounds;
  for (int s = from; s < from + count; ++s) {
    const bool failed = std::find(fails.begin(), fails.end(), s) != fails.end();
    rounds.push_back({seconds(s), failed ? Round::failed : Round::ok, cause});
  }
  return rounds;
}

TEST(DeviceHealth, RoundsThatAllCompleteSayNothing) {
  EXPECT_TRUE(run(every_second(0, 300, {})).empty());
}

TEST(DeviceHealth, TheFirstFaultIsSaidAtOnceThenAMinutesFaultsOnceAsASummary) {
  // Faults at 10 s, 20 s, 30 s and 65 s: the first at once; at 70 s the
  // minute from 10 s is over with 4 faults in 61 rounds (10..70).
  std::vector<Round> rounds = every_second(0, 71, {10, 20, 30, 65});
  rounds[20].cause = FailureCause::exception;
  const std::vector<Said> said = run(rounds);
  const std::vector<Said> expected = {
      {LogLevel::warn, "device 21: read failed"},
      {LogLevel::notice,
       "device 21: 4 of 61 rounds failed in the last minute: timeout 3, exception 1"},
  };
  EXPECT_EQ(said, expected);
}

TEST(DeviceHealth, AQuietMinuteEndsTheSpellAndTheNextFaultIsSaidAtOnce) {
  // A fault at 0 s, one at 30 s, then none: the summary at 60 s; the minute
  // from 60 s to 120 s is quiet and ends the spell; a fault at 200 s is a new one.
  std::vector<Round> rounds = every_second(0, 201, {0, 30, 200});
  const std::vector<Said> said = run(rounds);
  const std::vector<Said> expected = {
      {LogLevel::warn, "device 21: read failed"},
      {LogLevel::notice, "device 21: 2 of 61 rounds failed in the last minute: timeout 2"},
      {LogLevel::warn, "device 21: read failed"},
  };
  EXPECT_EQ(said, expected);
}

TEST(DeviceHealth, OfflineIsAWarningWithItsCauseAndTheReturnANoticeWithTheTimeAway) {
  std::vector<Round> rounds = {
      {seconds(0), Round::failed},  {seconds(1), Round::failed},  {seconds(2), Round::failed},
      {seconds(2), Round::offline}, {seconds(12), Round::failed}, {seconds(22), Round::failed},
      {seconds(77), Round::ok},
  };
  const std::vector<Said> said = run(rounds);
  const std::vector<Said> expected = {
      {LogLevel::warn, "device 21: read failed"},
      {LogLevel::warn,
       "device 21 is offline: 3 rounds failed in a row (no answer); retrying every 10 s"},
      {LogLevel::notice, "device 21 is back online after 1 min 15 s (5 failed rounds)"},
  };
  EXPECT_EQ(said, expected);
}

TEST(DeviceHealth, AFaultThatWasSaidElsewhereStartsASpellQuietly) {
  DeviceHealth health(21);
  EXPECT_TRUE(health.round_failed(Clock::time_point{}, FailureCause::line, "").empty());
  const std::vector<DiagnosticEvent> later =
      health.round_completed(Clock::time_point{} + seconds(60));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].text, "device 21: 1 of 2 rounds failed in the last minute: line 1");
  EXPECT_EQ(later[0].kind, EventKind::fault_summary);
}

TEST(DeviceHealth, TimesAwayReadAsAPersonSaysThem) {
  const std::vector<std::pair<Clock::duration, std::string>> cases = {
      {milliseconds(50), "50 ms"},
      {milliseconds(1500), "1.5 s"},
      {seconds(40), "40 s"},
      {seconds(75), "1 min 15 s"},
      {seconds(120), "2 min"},
      {seconds(7380), "2 h 3 min"},
      {seconds(3 * 86400 + 7200), "3 d 2 h"},
  };
  for (const auto& [away, text] : cases) EXPECT_EQ(away_text(away), text);
}

}  // namespace
}  // namespace smd::poll
