/*
 * Checks how the primary host's JSON state message is read and how PrimaryHostWatch orders such
 * states. Parsing gives an online flag and a timestamp or throws SparkplugError with the reason.
 * The watch takes states one at a time, and its accept tells whether a state was taken or was
 * older than the latest one.
 */
#include "sparkplug/primary_host_state.h"

#include <gtest/gtest.h>

#include "sparkplug/sparkplug_error.h"

namespace smd::sparkplug {
namespace {

TEST(SparkplugState, WellFormedMessagesAreRead) {
  const auto online = parse_primary_host_state(R"({"online": true, "timestamp": 1767225600123})");
  EXPECT_TRUE(online.online);
  EXPECT_EQ(online.timestamp_ms, 1767225600123u);
  const auto offline = parse_primary_host_state(R"({"timestamp": 5, "online": false})");
  EXPECT_FALSE(offline.online);
  EXPECT_EQ(offline.timestamp_ms, 5u);
}

TEST(SparkplugState, MalformedMessagesAreRefusedWithTheReason) {
  struct Case {
    const char* json;
    const char* reason;
  };
  // Each reason is a fragment expected in the error text. Trailing text and a duplicate key count
  // as "not JSON", whereas valid JSON with a missing or wrongly typed field is refused by that
  // field's name.
  const Case cases[] = {
      {"", "not JSON"},
      {"online", "not JSON"},
      {R"({"online": true, "timestamp": 1} trailing)", "not JSON"},
      {R"({"online": true, "online": false, "timestamp": 1})", "not JSON"},
      {"[true, 1]", "JSON object"},
      {R"({"timestamp": 1})", "\"online\""},
      {R"({"online": "true", "timestamp": 1})", "\"online\""},
      {R"({"online": 1, "timestamp": 1})", "\"online\""},
      {R"({"online": true})", "\"timestamp\""},
      {R"({"online": true, "timestamp": -1})", "\"timestamp\""},
      {R"({"online": true, "timestamp": 1.5})", "\"timestamp\""},
      {R"({"online": true, "timestamp": "1"})", "\"timestamp\""},
  };
  for (const Case& bad : cases) {
    SCOPED_TRACE(bad.json);
    try {
      parse_primary_host_state(bad.json);
      // Reached only when parsing returned normally. Another exception type is not caught below
      // and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const SparkplugError& error) {
      EXPECT_NE(std::string(error.what()).find(bad.reason), std::string::npos) << error.what();
    }
  }
  EXPECT_THROW(parse_primary_host_state(std::string(5000, ' ')), SparkplugError);
}

TEST(SparkplugState, AMessageOlderThanTheLatestSeenIsIgnored) {
  PrimaryHostWatch watch;
  // Before any state is accepted the host counts as offline.
  EXPECT_FALSE(watch.online());
  EXPECT_TRUE(watch.accept({true, 100}));
  EXPECT_TRUE(watch.online());
  EXPECT_FALSE(watch.accept({false, 99}));  // a stale retained message
  EXPECT_TRUE(watch.online());
  EXPECT_TRUE(watch.accept({false, 100}));  // the same time: taken as the latest word
  EXPECT_FALSE(watch.online());
  EXPECT_TRUE(watch.accept({true, 200}));
  EXPECT_TRUE(watch.online());
}

}  // namespace
}  // namespace smd::sparkplug
