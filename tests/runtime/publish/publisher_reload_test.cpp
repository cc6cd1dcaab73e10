// The publisher as a reload changes the devices, with no broker there: what
// waits for it counts every device it carries, the added ones from their
// first row and the removed ones until their rows are sent.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "publish/mqtt_publisher.h"
#include "publish/publisher_inbox.h"
#include "qv520/qv520_record_layout.h"
#include "store/history_store.h"
#include "support/in_process_publisher.h"
#include "support/mqtt_broker.h"
#include "support/mqtt_streams.h"
#include "support/temp_folder.h"

namespace {

using smd::publish::MqttPublisher;

TEST(PublisherReload, WaitingRowsCountAddedDevicesAndRemovedOnesUntilSent) {
  TempFolder folder("smd-publisher-reload");
  const std::string db = folder.file("history.db");
  auto store = smd::store::HistoryStore::open(db, smd::store::HistoryStore::Sync::normal);
  unsigned char record[91] = {};
  for (std::uint32_t id : {7u, 8u, 9u}) {
    for (int n = 0; n < 5; ++n) {
      record[0] = static_cast<unsigned char>(id);
      record[8] = static_cast<unsigned char>(n);
      ASSERT_TRUE(store->save(id, kQV520RecordType, "2026-12-18T09:30:01", record, sizeof record));
    }
  }
  StderrCapture err(folder.file("stderr.txt"));
  // Devices 7 and 8 at start; nothing listens at the broker's port.
  MqttPublisher publisher(publisher_config(free_local_port()), quick_publisher_options());
  publisher.start(db);
  ASSERT_TRUE(eventually([&] { return publisher.stats().unsent == 10; }));

  publisher.follow_devices({7, 8, 9});
  EXPECT_TRUE(eventually([&] { return publisher.stats().unsent == 15; }))
      << publisher.stats().unsent;
  // 8 removed: its rows were not sent, so they still wait. 10 added and
  // removed again at once (a reload storm): its rows wait too.
  for (int n = 0; n < 4; ++n) {
    record[0] = 10;
    record[8] = static_cast<unsigned char>(n);
    ASSERT_TRUE(store->save(10, kQV520RecordType, "2026-12-18T09:30:01", record, sizeof record));
  }
  publisher.follow_devices({7, 9, 10});
  publisher.follow_devices({7, 9});
  ASSERT_TRUE(eventually([&] { return publisher.stats().unsent == 19; }))
      << publisher.stats().unsent;
  publisher.stop();
  EXPECT_EQ(publisher.stats().unsent, 19);
  EXPECT_NE(publisher.summary().find("0 records acknowledged, 19 waiting in the history"),
            std::string::npos)
      << publisher.summary();
}

// A removed device's last rows committed after its removed status went out
// (the history writer behind): they are sent, and the removed status again
// after them, so a consumer's last word of the device is that it is gone.
TEST(PublisherReload, RowsCommittedLateGoBeforeTheRemovedStatusAgain) {
  TempFolder folder("smd-publisher-late-rows");
  TempFolder broker_folder("smd-publisher-late-rows-broker");
  MosquittoBroker broker(broker_folder.file(""));
  broker.start();
  MqttSubscriber subscriber(broker.port(), {"smd/8/#"});
  ASSERT_TRUE(subscriber.wait_subscribed());
  const std::string db = folder.file("history.db");
  auto store = smd::store::HistoryStore::open(db, smd::store::HistoryStore::Sync::normal);
  unsigned char record[91] = {8};
  const auto save_8 = [&](int n) {
    record[8] = static_cast<unsigned char>(n);
    ASSERT_TRUE(store->save(8, kQV520RecordType, "2026-12-18T09:30:01", record, sizeof record));
  };
  for (int n = 0; n < 3; ++n) save_8(n);
  MqttPublisher publisher(publisher_config(broker.port()), quick_publisher_options());
  publisher.start(db);
  const auto last_of_8 = [&] {
    std::string last;
    for (const ReceivedMessage& m : subscriber.messages()) {
      last = m.topic == "smd/8/record"
                 ? "record " + smd_test::parse_json(m.payload)["seq"].asString()
                 : smd_test::parse_json(m.payload)["status"].asString();
    }
    return last;
  };
  publisher.follow_devices({7});
  ASSERT_TRUE(eventually([&] { return last_of_8() == "removed"; })) << last_of_8();
  EXPECT_EQ(smd_test::received_seqs(subscriber)[8], (std::set<std::int64_t>{1, 2, 3}));

  save_8(3);
  publisher.record_committed(8);
  ASSERT_TRUE(eventually([&] { return smd_test::received_seqs(subscriber)[8].count(4) == 1; }));
  EXPECT_TRUE(eventually([&] { return last_of_8() == "removed"; })) << last_of_8();
  publisher.stop();
  EXPECT_EQ(last_of_8(), "removed");
}

// Every reload's set reaches the publisher, in order, not the latest alone.
TEST(PublisherReload, InboxKeepsEveryDeviceSetInOrder) {
  smd::publish::PublisherInbox inbox(10);
  inbox.devices({7, 8});
  inbox.devices({7});
  EXPECT_TRUE(inbox.urgent());
  const smd::publish::PublisherInbox::Taken taken = inbox.take(10);
  EXPECT_EQ(taken.device_sets, (std::vector<std::vector<std::uint32_t>>{{7, 8}, {7}}));
  EXPECT_TRUE(inbox.take(10).device_sets.empty());
}

}  // namespace
