// The publisher at a pace, against a real mosquitto on 127.0.0.1: records
// go out no faster than the pace, and a backlog the pace holds back names
// the setting that holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "publish/mqtt_publisher.h"
#include "qv520/qv520_record_layout.h"
#include "store/history_store.h"
#include "support/in_process_publisher.h"
#include "support/mqtt_broker.h"
#include "support/temp_folder.h"

namespace {

TEST(PacedPublisher, GrowingBacklogNamesThePaceThatHoldsIt) {
  TempFolder folder("smd-paced-publisher");
  TempFolder broker_folder("smd-paced-publisher-broker");
  MosquittoBroker broker(broker_folder.file(""));
  broker.start();
  const std::string db = folder.file("history.db");
  auto store = smd::store::HistoryStore::open(db, smd::store::HistoryStore::Sync::normal);
  unsigned char record[91] = {7};
  int saved = 0;
  const auto save = [&](int count) {
    for (int n = 0; n < count; ++n, ++saved) {
      record[8] = static_cast<unsigned char>(saved);
      store->save(7, kQV520RecordType, "2026-12-18T09:30:01", record, sizeof record);
    }
  };
  save(600);
  StderrCapture err(folder.file("stderr.txt"));
  smd::config::HostConfig config = publisher_config(broker.port());
  constexpr std::uint32_t kPace = 50;
  config.mqtt->max_records_per_second = kPace;
  smd::publish::MqttPublisher publisher(config, quick_publisher_options());
  const auto started = std::chrono::steady_clock::now();
  publisher.start(db);
  // The devices produce more than the pace lets out.
  ASSERT_TRUE(eventually([&] {
    save(20);
    return err.text().find("by publish.mqtt.maxRecordsPerSecond") != std::string::npos;
  })) << err.text();
  publisher.stop();
  // Never faster than the pace (plus the first burst, a tenth of a second's
  // worth); how much slower depends on the machine, so it is not checked.
  const double elapsed_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::uint64_t sent = publisher.stats().records_published;
  EXPECT_GT(sent, 0u);
  EXPECT_LE(static_cast<double>(sent), kPace * elapsed_s + kPace / 10 + 1)
      << sent << " in " << elapsed_s << " s";
  EXPECT_NE(err.text().find("at most 50 records/s by publish.mqtt.maxRecordsPerSecond"),
            std::string::npos)
      << err.text();
}

}  // namespace
