// Our payloads read by a second, independent Sparkplug B implementation:
// the reference JavaScript decoder (npm sparkplug-payload 1.0.3, pinned by
// tests/sparkplug/package-lock.json), run with node.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sparkplug/payload_builder.h"
#include "support/run_tool.h"
#include "support/sparkplug_decoder.h"
#include "support/temp_folder.h"
#include "support/test_paths.h"

namespace smd::sparkplug {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSendTime = 1767225600500;
constexpr std::uint64_t kRecordTime = 1767225599000;

// Returns a reference into payload, which must outlive it. If the name is missing, the failure is
// recorded and the shared null value returned, so chained lookups yield null or empty text and the
// test runs on. Metrics sent by alias alone cannot be found this way.
const Json::Value& metric_named(const Json::Value& payload, const std::string& name) {
  for (const auto& metric : payload["metrics"]) {
    if (metric["name"].asString() == name) return metric;
  }
  ADD_FAILURE() << "no metric " << name << " in " << payload.toStyledString();
  return Json::Value::nullSingleton();
}

TEST(SparkplugReferenceDecoder, ReadsEveryPayloadAsWeMeantIt) {
  const std::vector<DeviceMetric> metrics = {
      {"val_0500", SparkplugDataType::kFloat, 1, "Voltage L1", "V"},
      {"val_0502", SparkplugDataType::kFloat, 0, std::nullopt, "A"},
      {"val_0504", SparkplugDataType::kFloat, 3, std::nullopt, std::nullopt},
  };
  DeviceData data;
  data.send_time_ms = kSendTime;
  // 255 is the highest value a Sparkplug seq can take before it wraps to 0.
  data.seq = 255;
  data.record_time_ms = kRecordTime;
  data.historical = true;
  data.readings = {{&metrics[0], 230.5f}, {&metrics[1], -1.25f}, {&metrics[2], 50.f}};
  // The order of this list fixes the indexes used below: decoded[0] is the node birth and
  // decoded[4] the device death.
  const Json::Value decoded = decoded_with_reference({
      build_node_birth({kSendTime, 7, "0.9.0", 2}),
      build_node_death(7, kSendTime),
      build_device_birth({kSendTime, 1, &metrics}),
      build_device_data(data),
      build_device_death(kSendTime, 4),
  });
  // This has to come before the size check, since a null result means that no decoder ran, not
  // that it returned too few payloads.
  if (decoded.isNull())
    GTEST_SKIP() << "node or npm is not installed (scripts/setup.sh test installs them)";
  ASSERT_EQ(decoded.size(), 5u) << decoded.toStyledString();

  const Json::Value& birth = decoded[0];
  // Numbers are compared as text because asString accepts JSON strings and JSON numbers alike, so
  // the check does not depend on which of them the decoder's output uses for 64-bit values.
  EXPECT_EQ(birth["seq"].asString(), "0");
  EXPECT_EQ(birth["timestamp"].asString(), std::to_string(kSendTime));
  // Metric names are spelled out here instead of taken from the constants, so a changed constant
  // fails this test even though the builder and the other tests would still agree with each other.
  EXPECT_EQ(metric_named(birth, "bdSeq")["type"].asString(), "Int64");
  EXPECT_EQ(metric_named(birth, "bdSeq")["value"].asString(), "7");
  EXPECT_EQ(metric_named(birth, "Node Control/Rebirth")["type"].asString(), "Boolean");
  // Comparing with a Json::Value checks the type too: a missing value would be null and not equal
  // to false.
  EXPECT_EQ(metric_named(birth, "Node Control/Rebirth")["value"], Json::Value(false));
  EXPECT_EQ(metric_named(birth, "Node Info/Version")["value"].asString(), "0.9.0");
  EXPECT_EQ(metric_named(birth, "Node Info/Device Count")["type"].asString(), "Int64");
  EXPECT_EQ(metric_named(birth, "Node Info/Device Count")["value"].asString(), "2");

  const Json::Value& death = decoded[1];
  EXPECT_FALSE(death.isMember("seq")) << death.toStyledString();
  ASSERT_EQ(death["metrics"].size(), 1u);
  EXPECT_EQ(metric_named(death, "bdSeq")["value"].asString(), "7");

  const Json::Value& device_birth = decoded[2];
  EXPECT_EQ(device_birth["seq"].asString(), "1");
  const Json::Value& voltage = metric_named(device_birth, "val_0500");
  EXPECT_EQ(voltage["type"].asString(), "Float");
  EXPECT_EQ(voltage["alias"].asString(), "1");
  EXPECT_EQ(voltage["properties"]["label"]["type"].asString(), "String");
  EXPECT_EQ(voltage["properties"]["label"]["value"].asString(), "Voltage L1");
  EXPECT_EQ(voltage["properties"]["engUnit"]["value"].asString(), "V");
  EXPECT_EQ(metric_named(device_birth, "val_0502")["properties"]["engUnit"]["value"].asString(),
            "A");
  EXPECT_FALSE(metric_named(device_birth, "val_0504").isMember("properties"));

  const Json::Value& ddata = decoded[3];
  EXPECT_EQ(ddata["seq"].asString(), "255");
  EXPECT_EQ(ddata["timestamp"].asString(), std::to_string(kSendTime));
  ASSERT_EQ(ddata["metrics"].size(), 3u);
  // In the order of data.readings. The metrics are reached by index because the first and third
  // carry an alias, 1 and 3, and are not expected to have a name.
  const float expected_values[] = {230.5f, -1.25f, 50.f};
  for (Json::ArrayIndex index = 0; index < 3; ++index) {
    const Json::Value& metric = ddata["metrics"][index];
    SCOPED_TRACE(metric.toStyledString());
    EXPECT_EQ(metric["type"].asString(), "Float");
    EXPECT_EQ(metric["timestamp"].asString(), std::to_string(kRecordTime));
    EXPECT_EQ(metric["isHistorical"], Json::Value(true));
    // The value has been through JSON text, so it is compared with a float tolerance.
    EXPECT_FLOAT_EQ(metric["value"].asFloat(), expected_values[index]);
  }
  EXPECT_EQ(ddata["metrics"][0]["alias"].asString(), "1");
  EXPECT_EQ(ddata["metrics"][1]["name"].asString(), "val_0502");
  EXPECT_EQ(ddata["metrics"][2]["alias"].asString(), "3");

  EXPECT_EQ(decoded[4]["seq"].asString(), "4");
}

}  // namespace
}  // namespace smd::sparkplug
