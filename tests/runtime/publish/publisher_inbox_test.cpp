// The inbox the bus and writer threads post to for the publisher's thread.
#include "publish/publisher_inbox.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdint>
#include <set>
#include <string>

namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The inbox wakes its reader once per batch, keeps the latest status per
// device, and drops the oldest alarms beyond its bound, counting them.
TEST(PublisherInbox, WakesOncePerBatchAndBoundsTheAlarms) {
  smd::publish::PublisherInbox inbox(3);
  EXPECT_FALSE(readable(inbox.fd()));
  inbox.committed(7);
  EXPECT_TRUE(readable(inbox.fd()));
  EXPECT_FALSE(inbox.urgent()) << "commits alone may gather";
  inbox.committed(8);
  inbox.committed(7);
  inbox.status(7, "online");
  inbox.status(7, "offline");
  EXPECT_TRUE(inbox.urgent());
  for (int i = 1; i <= 5; ++i) inbox.alarm(8, "alarm " + std::to_string(i));
  EXPECT_EQ(inbox.alarms_dropped(), 2u);

  smd::publish::PublisherInbox::Taken taken = inbox.take(2);
  EXPECT_FALSE(readable(inbox.fd()));
  EXPECT_EQ(taken.committed, (std::set<std::uint32_t>{7, 8}));
  ASSERT_EQ(taken.statuses.size(), 1u);
  EXPECT_EQ(taken.statuses[0].second, "offline");
  ASSERT_EQ(taken.alarms.size(), 2u);
  EXPECT_EQ(taken.alarms[0].line, "alarm 3");
  EXPECT_EQ(inbox.alarms_waiting(), 1u) << "alarms beyond the room asked for stay";
  EXPECT_FALSE(taken.stop);

  inbox.request_stop();
  EXPECT_TRUE(readable(inbox.fd()));
  taken = inbox.take(10);
  EXPECT_TRUE(taken.stop);
  ASSERT_EQ(taken.alarms.size(), 1u);
  EXPECT_EQ(taken.alarms[0].line, "alarm 5");
}

}  // namespace
