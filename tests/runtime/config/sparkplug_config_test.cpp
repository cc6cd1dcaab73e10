// publish.sparkplug: the connection keys read and checked as under
// publish.mqtt, the node's ids refused where they cannot be one topic level,
// and either publisher or both.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "config/config.h"
#include "sparkplug/edge_node.h"
#include "support/temp_folder.h"

namespace {

// Puts `publish`, pasted in unescaped, into a config whose one TCP device stays the same, so the
// cases differ in the publish section alone. Returns the path load_config is given. Each call
// writes config.json in the same folder, so a test loads one config before it asks for the next.
std::string config_with_publish(TempFolder& folder, const std::string& publish) {
  return folder.write("config.json",
                      std::string(R"({"plugin": "p.so", "devices": [{"dataId": 1, "transport": )") +
                          R"({"kind": "tcp", "host": "127.0.0.1", "port": 502}}], "publish": )" +
                          publish + "}");
}

// Bare members with no braces and no comma on either side: callers put this last in the object and
// supply the comma before it and the braces after.
constexpr const char* kIds = R"("groupId": "plant", "edgeNodeId": "gw1")";

// Each config goes through load_config, which has to throw a ConfigError whose text holds the
// fragment paired with it.
TEST(SparkplugConfig, RefusesBadSettingsNamingTheKey) {
  TempFolder folder("smd-sparkplug-config");
  // A std::string, since a raw literal + kIds would add two pointers and not compile.
  const std::string ids = kIds;
  // Cases about one of the ids spell both out; the others append `ids`, so that the key under test
  // is what gets refused. The fragments carry the key's full path: port 0 must give
  // "publish.sparkplug.port: ...", not just a complaint about a port.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"sparkplug": {"host": "h", "edgeNodeId": "gw1"}})",
       "publish.sparkplug.groupId: missing"},
      {R"({"sparkplug": {"host": "h", "groupId": "plant"}})",
       "publish.sparkplug.edgeNodeId: missing"},
      {R"({"sparkplug": {)" + ids + "}}", "publish.sparkplug.host: missing"},
      {R"({"sparkplug": {"host": "h", "groupId": "", "edgeNodeId": "gw1"}})",
       "publish.sparkplug.groupId: expected a non-empty string"},
      {R"({"sparkplug": {"host": "h", "groupId": "a/b", "edgeNodeId": "gw1"}})",
       "publish.sparkplug.groupId: must not contain '/'"},
      {R"({"sparkplug": {"host": "h", "groupId": "plant", "edgeNodeId": "gw+"}})",
       "publish.sparkplug.edgeNodeId: must not contain the MQTT wildcards"},
      {R"({"sparkplug": {"host": "h", "primaryHostId": "scada#", )" + ids + "}}",
       "publish.sparkplug.primaryHostId: must not contain the MQTT wildcards"},
      {R"({"sparkplug": {"host": "h", "primaryHostId": "", )" + ids + "}}",
       "publish.sparkplug.primaryHostId: expected a non-empty string"},
      // The connection keys, checked as under publish.mqtt.
      {R"({"sparkplug": {"host": "h", "port": 0, )" + ids + "}}",
       "publish.sparkplug.port: expected a TCP port"},
      {R"({"sparkplug": {"host": "h", "keepAliveS": 2, )" + ids + "}}",
       "publish.sparkplug.keepAliveS: expected seconds 5..65535"},
      {R"({"sparkplug": {"host": "h", "clientId": "a/b", )" + ids + "}}",
       "publish.sparkplug.clientId: must not contain '/'"},
      {R"({"sparkplug": {"host": "h", "passwordFile": "p", )" + ids + "}}",
       "publish.sparkplug.passwordFile: needs \"username\""},
      {R"({"sparkplug": {"host": "h", "tls": {"certFile": "c"}, )" + ids + "}}",
       "publish.sparkplug.tls: \"certFile\" and \"keyFile\" go together"},
      // The pace and the outbox bounds, checked as under publish.mqtt.
      {R"({"sparkplug": {"host": "h", "maxRecordsPerSecond": 0, )" + ids + "}}",
       "publish.sparkplug.maxRecordsPerSecond: expected records per second 1..1000000"},
      {R"({"sparkplug": {"host": "h", "outbox": {"maxRecords": 0}, )" + ids + "}}",
       "publish.sparkplug.outbox.maxRecords: expected a positive integer"},
      {R"({"sparkplug": {"host": "h", "outbox": {"maxAgeHours": 1.5}, )" + ids + "}}",
       "publish.sparkplug.outbox.maxAgeHours: expected hours"},
      {R"({"sparkplug": {"host": "h", "outbox": {"maxBytes": 1}, )" + ids + "}}",
       "publish.sparkplug.outbox: unknown key \"maxBytes\""},
      // Keys of the JSON publisher mean nothing here.
      {R"({"sparkplug": {"host": "h", "qos": 1, )" + ids + "}}",
       "publish.sparkplug: unknown key \"qos\""},
      {R"({})", "publish: expected \"mqtt\" or \"sparkplug\""},
  };
  for (const auto& [publish, expected] : cases) {
    // The cases share one assertion, so the trace is what tells which publish text failed.
    SCOPED_TRACE(publish);
    try {
      smd::config::load_config(config_with_publish(folder, publish));
      // Reached only when load_config returned. It records the failure without leaving the test,
      // so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const smd::base::ConfigError& e) {
      // A search, not an equality, so the message may say more around the fragment.
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
}

TEST(SparkplugConfig, EitherPublisherOrBothWithTheirOwnClientIds) {
  TempFolder folder("smd-sparkplug-config");
  // Gives "tls" but no "port", and names a CA file that is never written: loading settles defaults
  // and paths without needing the file to exist.
  const smd::config::HostConfig alone = smd::config::load_config(config_with_publish(
      folder,
      std::string(R"({"sparkplug": {"host": "b", "tls": {"caFile": "ca.pem"}, )") + kIds + "}}"));
  EXPECT_FALSE(alone.mqtt);
  // Stops the test here if the section is absent, since the lines below dereference the optional.
  ASSERT_TRUE(alone.sparkplug);
  // With "tls" present and no port given, the port becomes 8883, the standard one for MQTT over
  // TLS.
  EXPECT_EQ(alone.sparkplug->broker.port, 8883);
  // A relative path is taken from the config file's own folder, not from the working directory:
  // "ca.pem" becomes that folder's ca.pem.
  EXPECT_EQ(alone.sparkplug->broker.tls->ca_file, folder.file("ca.pem"));
  EXPECT_EQ(alone.sparkplug->group_id, "plant");
  EXPECT_EQ(alone.sparkplug->edge_node_id, "gw1");
  EXPECT_FALSE(alone.sparkplug->primary_host_id);
  // No pace, and the JSON publisher's outbox bounds, unless given.
  EXPECT_EQ(alone.sparkplug->broker.max_records_per_second, 0u);
  EXPECT_EQ(alone.sparkplug->broker.outbox_max_records, 1000000);
  // 168 hours is 7 days.
  EXPECT_EQ(alone.sparkplug->broker.outbox_max_age_hours, 168);

  // Rewrites config.json; `alone` was read before that and isn't affected.
  const smd::config::HostConfig both = smd::config::load_config(config_with_publish(
      folder, std::string(R"({"mqtt": {"host": "b"}, "sparkplug": {"host": "b", )") +
                  R"("primaryHostId": "scada", )" + kIds + "}}"));
  ASSERT_TRUE(both.mqtt);
  ASSERT_TRUE(both.sparkplug);
  // value_or turns a missing id into a failed comparison instead of a dereference of an empty
  // optional.
  EXPECT_EQ(both.sparkplug->primary_host_id.value_or(""), "scada");
  // Each publisher keeps its own pace and bounds.
  const smd::config::HostConfig paced = smd::config::load_config(config_with_publish(
      folder, std::string(R"({"mqtt": {"host": "b", "maxRecordsPerSecond": 10}, )") +
                  R"("sparkplug": {"host": "b", "maxRecordsPerSecond": 25, )" +
                  R"("outbox": {"maxRecords": 500, "maxAgeHours": 24}, )" + kIds + "}}"));
  // The two paces differ, 10 and 25, so a value read from the wrong section would show.
  EXPECT_EQ(paced.mqtt->max_records_per_second, 10u);
  // Only the sparkplug section has an "outbox", so mqtt must keep its default of 1000000 while
  // sparkplug gets 500.
  EXPECT_EQ(paced.mqtt->outbox_max_records, 1000000);
  EXPECT_EQ(paced.sparkplug->broker.max_records_per_second, 25u);
  EXPECT_EQ(paced.sparkplug->broker.outbox_max_records, 500);
  EXPECT_EQ(paced.sparkplug->broker.outbox_max_age_hours, 24);
  // One broker drops the older of two sessions with one client id.
  EXPECT_NE(both.mqtt->client_id, both.sparkplug->broker.client_id);
}

// The edge node's files are checked at start-up as the JSON publisher's
// are, each refusal naming the edge node's own key.
TEST(SparkplugConfig, UnusableFilesNameTheSparkplugKeys) {
  TempFolder folder("smd-sparkplug-files");
  // The mode is set explicitly after writing, so the file is readable by group and others whatever
  // the umask was.
  const std::string readable_by_all = folder.write("password", "secret\n");
  ::chmod(readable_by_all.c_str(), 0644);
  // Members to go between the host and kIds, each with the key its refusal must name. The first
  // relies on the 0644 password file, the second on a file that was never written.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("username": "gw", "passwordFile": "password")", "publish.sparkplug.passwordFile"},
      {R"("tls": {"caFile": "missing-ca.pem"})", "publish.sparkplug.tls.caFile"},
  };
  for (const auto& [keys, expected] : cases) {
    SCOPED_TRACE(keys);
    // Kept outside the try: these configs must load, since the files are checked only when the
    // edge node is built. A refusal here would escape and fail the test.
    const smd::config::HostConfig config = smd::config::load_config(config_with_publish(
        folder,
        std::string(R"({"sparkplug": {"host": "127.0.0.1", )") + keys + ", " + kIds + "}}"));
    try {
      // The constructor alone has to throw; the node is never started, so no broker is needed.
      smd::sparkplug::EdgeNode node(config, "test");
      ADD_FAILURE() << "accepted";
    } catch (const smd::base::ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
      // A message naming publish.mqtt would send the operator to a section this config doesn't
      // have.
      EXPECT_EQ(std::string(e.what()).find("publish.mqtt"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
