/*
 * Builds each kind of payload, parses the bytes back with the protobuf test class and checks the
 * fields, so the builders are judged by what they put on the wire. The has_ checks tell a field
 * that was left out from one sent with its default value, which a plain getter cannot show. Metric
 * tables are passed by pointer and belong to the test, so they have to stay alive until the
 * payload is built.
 */
#include "sparkplug/payload_builder.h"

#include <gtest/gtest.h>

#include "support/sparkplug_wire.h"

namespace smd::sparkplug {
namespace {

// The two times differ by 1500 ms, so a builder that used one in place of the other would fail the
// timestamp checks.
constexpr std::uint64_t kSendTime = 1767225600500;
constexpr std::uint64_t kRecordTime = 1767225599000;

TEST(SparkplugPayload, NodeBirthCarriesSeqZeroBdSeqRebirthVersionAndDeviceCount) {
  const auto payload = parse_sparkplug(build_node_birth({kSendTime, 42, "0.9.0", 3}));
  EXPECT_EQ(payload.timestamp(), kSendTime);
  // An absent seq would also read as 0, so its presence has to be checked before its value.
  ASSERT_TRUE(payload.has_seq());
  EXPECT_EQ(payload.seq(), 0u);
  struct Expected {
    const char* name;
    SparkplugDataType type;
  };
  for (const Expected& expected : {Expected{kBdSeqMetric, SparkplugDataType::kInt64},
                                   Expected{kRebirthMetric, SparkplugDataType::kBoolean},
                                   Expected{kVersionMetric, SparkplugDataType::kString},
                                   Expected{kDeviceCountMetric, SparkplugDataType::kInt64}}) {
    const auto* metric = find_metric(payload, expected.name);
    // Has to be fatal: the checks after the loop dereference find_metric's result without testing
    // it again.
    ASSERT_NE(metric, nullptr) << expected.name;
    EXPECT_EQ(metric->datatype(), wire_number(expected.type)) << expected.name;
    EXPECT_FALSE(metric->has_alias()) << expected.name;
  }
  EXPECT_EQ(find_metric(payload, kBdSeqMetric)->long_value(), 42u);
  // False is also what an unset field returns; this proves the rebirth metric is sent with an
  // explicit false.
  EXPECT_TRUE(find_metric(payload, kRebirthMetric)->has_boolean_value());
  EXPECT_FALSE(find_metric(payload, kRebirthMetric)->boolean_value());
  EXPECT_EQ(find_metric(payload, kVersionMetric)->string_value(), "0.9.0");
  EXPECT_EQ(find_metric(payload, kDeviceCountMetric)->long_value(), 3u);
}

TEST(SparkplugPayload, NodeDeathCarriesOnlyTheBdSeqAndNoSeq) {
  // The bdSeq comes before the time here, while build_device_death takes the time first.
  const auto payload = parse_sparkplug(build_node_death(255, kSendTime));
  EXPECT_FALSE(payload.has_seq());
  ASSERT_EQ(payload.metrics_size(), 1);
  EXPECT_EQ(payload.metrics(0).name(), kBdSeqMetric);
  EXPECT_EQ(payload.metrics(0).long_value(), 255u);
}

TEST(SparkplugPayload, DeviceBirthDeclaresEachMetricWithTypeAliasAndProperties) {
  // The rows cover label and unit, unit only, and neither. An alias of 0 stands for no alias, as
  // the last row's has_alias check shows.
  const std::vector<DeviceMetric> metrics = {
      {"val_0500", SparkplugDataType::kFloat, 4, "Voltage L1", "V"},
      {"val_0502", SparkplugDataType::kFloat, 5, std::nullopt, "A"},
      {"val_0504", SparkplugDataType::kFloat, 0, std::nullopt, std::nullopt},
  };
  const auto payload = parse_sparkplug(build_device_birth({kSendTime, 9, &metrics}));
  EXPECT_EQ(payload.seq(), 9u);
  ASSERT_EQ(payload.metrics_size(), 3);
  const auto& first = payload.metrics(0);
  EXPECT_EQ(first.name(), "val_0500");
  EXPECT_EQ(first.alias(), 4u);
  EXPECT_EQ(first.datatype(), wire_number(SparkplugDataType::kFloat));
  // A birth declares metrics without being given readings, so the value is marked null.
  EXPECT_TRUE(first.is_null());
  ASSERT_EQ(first.properties().keys_size(), 2);
  EXPECT_EQ(first.properties().keys(0), kLabelProperty);
  EXPECT_EQ(first.properties().values(0).string_value(), "Voltage L1");
  EXPECT_EQ(first.properties().values(0).type(), wire_number(SparkplugDataType::kString));
  EXPECT_EQ(first.properties().keys(1), kUnitProperty);
  EXPECT_EQ(first.properties().values(1).string_value(), "V");
  // Properties that are not set leave no gap: without a label the unit moves from index 1 to index
  // 0.
  ASSERT_EQ(payload.metrics(1).properties().keys_size(), 1);
  EXPECT_EQ(payload.metrics(1).properties().keys(0), kUnitProperty);
  EXPECT_FALSE(payload.metrics(2).has_properties());
  EXPECT_FALSE(payload.metrics(2).has_alias());
}

TEST(SparkplugPayload, DeviceDataStampsEachMetricWithTheRecordTime) {
  // The middle metric has alias 0, so it is the one that must travel by name.
  const std::vector<DeviceMetric> metrics = {
      {"val_0500", SparkplugDataType::kFloat, 4, {}, {}},
      {"val_0502", SparkplugDataType::kFloat, 0, {}, {}},
      {"val_0504", SparkplugDataType::kFloat, 6, {}, {}},
  };
  for (const bool historical : {false, true}) {
    SCOPED_TRACE(historical);
    DeviceData data;
    data.send_time_ms = kSendTime;
    data.seq = 17;
    data.record_time_ms = kRecordTime;
    data.historical = historical;
    // Each reading points into metrics above, and the empty optional stands for a register without
    // a value.
    data.readings = {{&metrics[0], 230.5f}, {&metrics[1], 1.25f}, {&metrics[2], std::nullopt}};
    const auto payload = parse_sparkplug(build_device_data(data));
    EXPECT_EQ(payload.timestamp(), kSendTime);
    EXPECT_EQ(payload.seq(), 17u);
    ASSERT_EQ(payload.metrics_size(), 3);
    for (const auto& metric : payload.metrics()) {
      EXPECT_EQ(metric.timestamp(), kRecordTime);
      EXPECT_EQ(metric.datatype(), wire_number(SparkplugDataType::kFloat));
      // The historical flag is left out altogether for live data rather than sent as false, so
      // presence and value both equal the loop variable.
      EXPECT_EQ(metric.has_is_historical(), historical);
      EXPECT_EQ(metric.is_historical(), historical);
    }
    // An alias replaces the name; without one the name is sent.
    EXPECT_EQ(payload.metrics(0).alias(), 4u);
    EXPECT_FALSE(payload.metrics(0).has_name());
    // Exact comparison works because 230.5 and 1.25 have exact binary forms and protobuf carries
    // the float's bits unchanged.
    EXPECT_EQ(payload.metrics(0).float_value(), 230.5f);
    EXPECT_EQ(payload.metrics(1).name(), "val_0502");
    EXPECT_EQ(payload.metrics(1).float_value(), 1.25f);
    EXPECT_TRUE(payload.metrics(2).is_null());
    // A missing reading still yields a metric with time and type, but with is_null in place of a
    // value.
    EXPECT_FALSE(payload.metrics(2).has_float_value());
  }
}

TEST(SparkplugPayload, DeviceDeathAndCountDataCarryTheirSeq) {
  const auto death = parse_sparkplug(build_device_death(kSendTime, 200));
  EXPECT_EQ(death.seq(), 200u);
  EXPECT_EQ(death.metrics_size(), 0);
  // The arguments are count, time and seq; count 4 and seq 3 differ so that a swap would show.
  const auto count = parse_sparkplug(build_device_count_data(4, kSendTime, 3));
  EXPECT_EQ(count.seq(), 3u);
  ASSERT_EQ(count.metrics_size(), 1);
  EXPECT_EQ(count.metrics(0).name(), kDeviceCountMetric);
  EXPECT_EQ(count.metrics(0).long_value(), 4u);
}

}  // namespace
}  // namespace smd::sparkplug
