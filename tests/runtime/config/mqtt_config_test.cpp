// The publish section of the config: each bad setting refused by its key
// path, and the defaults of one that gives only what it must.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "config/config.h"
#include "support/temp_folder.h"

namespace {

// Config checks of the publish section, each naming its key path.
TEST(MqttConfig, RefusesBadSettingsNamingTheKey) {
  TempFolder folder("smd-mqtt-config");
  // Each pair holds a publish section and the part of the message that must appear. Misspelled
  // keys such as "hots" and "caFlie" must be refused rather than ignored, since a typing error
  // would otherwise leave a setting at its default unnoticed. A number written as text, "50", is
  // refused too, not converted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"mqtt": {"host": "h", "hots": 1}})", "publish.mqtt: unknown key \"hots\""},
      {R"({"mqtt": {"port": 1883}})", "publish.mqtt.host: missing"},
      {R"({"mqtt": {"host": "h"}, "amqp": {}})", "publish: unknown key \"amqp\""},
      {R"({"mqtt": {"host": "h", "qos": 2}})", "publish.mqtt.qos: expected 0 or 1"},
      {R"({"mqtt": {"host": "h", "port": 0}})", "publish.mqtt.port: expected a TCP port"},
      {R"({"mqtt": {"host": "h", "keepAliveS": 2}})",
       "publish.mqtt.keepAliveS: expected seconds 5..65535"},
      {R"({"mqtt": {"host": "h", "topicPrefix": "site/#"}})",
       "publish.mqtt.topicPrefix: must not contain the MQTT wildcards"},
      {R"({"mqtt": {"host": "h", "topicPrefix": "/site"}})",
       "publish.mqtt.topicPrefix: must not start or end with '/'"},
      {R"({"mqtt": {"host": "h", "clientId": "a/b"}})",
       "publish.mqtt.clientId: must not contain '/'"},
      {R"({"mqtt": {"host": "h", "passwordFile": "p"}})",
       "publish.mqtt.passwordFile: needs \"username\""},
      {R"({"mqtt": {"host": "h", "tls": {"certFile": "c"}}})",
       "publish.mqtt.tls: \"certFile\" and \"keyFile\" go together"},
      {R"({"mqtt": {"host": "h", "tls": {"caFlie": "c"}}})",
       "publish.mqtt.tls: unknown key \"caFlie\""},
      {R"({"mqtt": {"host": "h", "outbox": {"maxRecords": 0}}})",
       "publish.mqtt.outbox.maxRecords: expected a positive integer"},
      {R"({"mqtt": {"host": "h", "outbox": {"maxAgeHours": 1.5}}})",
       "publish.mqtt.outbox.maxAgeHours: expected hours"},
      {R"({"mqtt": {"host": "h", "maxRecordsPerSecond": 0}})",
       "publish.mqtt.maxRecordsPerSecond: expected records per second 1..1000000"},
      {R"({"mqtt": {"host": "h", "maxRecordsPerSecond": "50"}})",
       "publish.mqtt.maxRecordsPerSecond: expected records per second"},
  };
  for (const auto& [publish, expected] : cases) {
    SCOPED_TRACE(publish);
    // Everything outside the publish section is the same valid config each time, so a refusal can
    // only come from the section under test. Each case overwrites the same file.
    const std::string path = folder.write(
        "config.json",
        std::string(R"({"plugin": "p.so", "devices": [{"dataId": 1, "transport": )") +
            R"({"kind": "tcp", "host": "127.0.0.1", "port": 502}}], "publish": )" + publish + "}");
    try {
      smd::config::load_config(path);
      // Reached only when nothing was thrown; without it an accepted bad config would pass the
      // test silently.
      ADD_FAILURE() << "accepted";
    } catch (const smd::base::ConfigError& e) {
      // A substring is enough, because the message may hold more than the key path and the reason.
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
  // Only the host and a CA file are given, so every other value checked below is a default.
  const std::string path =
      folder.write("config.json",
                   std::string(R"({"plugin": "p.so", "devices": [{"dataId": 1, "transport": )") +
                       R"({"kind": "tcp", "host": "127.0.0.1", "port": 502}}],)" +
                       R"( "publish": {"mqtt": {"host": "broker", "tls": {"caFile": "ca.pem"}}}})");
  const smd::config::HostConfig config = smd::config::load_config(path);
  // The checks below read through config.mqtt, so the test has to end here if the section was
  // dropped.
  ASSERT_TRUE(config.mqtt);
  // No port was given; with a tls block the default is 8883, the usual port for MQTT over TLS.
  EXPECT_EQ(config.mqtt->port, 8883);
  EXPECT_EQ(config.mqtt->qos, 1);
  EXPECT_EQ(config.mqtt->topic_prefix, "smd");
  // rfind with position 0 tests only how the id starts; what follows the prefix is left open.
  EXPECT_EQ(config.mqtt->client_id.rfind("smd-host-", 0), 0u) << config.mqtt->client_id;
  // The relative name is resolved against the config's folder. No ca.pem is written there, so
  // loading must not depend on the file being present.
  EXPECT_EQ(config.mqtt->tls->ca_file, folder.file("ca.pem"));
  EXPECT_EQ(config.mqtt->outbox_max_records, 1000000);
  // 168 hours are seven days.
  EXPECT_EQ(config.mqtt->outbox_max_age_hours, 168);
  EXPECT_EQ(config.mqtt->max_records_per_second, 0u) << "unpaced unless set";
}

}  // namespace
