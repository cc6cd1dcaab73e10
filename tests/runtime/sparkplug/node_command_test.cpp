/*
 * Feeds serialized commands to NodeCommandReader and checks how each one is sorted: a rebirth, an
 * unsupported command or a malformed payload. Well-formed inputs are built through the protobuf
 * test class, malformed ones are plain bytes. A reader carries its counts and its memory of what
 * was already reported from one read to the next, so the table test makes a new reader per case
 * while the second test shares one on purpose.
 */
#include "sparkplug/node_command.h"

#include <gtest/gtest.h>

#include "sparkplug/data_type.h"
#include "sparkplug/payload_builder.h"
#include "support/sparkplug_wire.h"

namespace smd::sparkplug {
namespace {

// The value goes into the field that fits the type, so kInt32 with true carries the integer 1.
// That payload has the rebirth name and a true-like value, yet must still be unsupported.
std::string command_with(const std::string& name, SparkplugDataType type, bool value) {
  SparkplugWire payload;
  payload.set_timestamp(1);
  auto* metric = payload.add_metrics();
  metric->set_name(name);
  metric->set_datatype(wire_number(type));
  if (type == SparkplugDataType::kBoolean) {
    metric->set_boolean_value(value);
  } else {
    metric->set_int_value(value ? 1 : 0);
  }
  return payload.SerializeAsString();
}

TEST(SparkplugNodeCommand, OnlyRebirthTrueIsARebirth) {
  struct Case {
    const char* what;
    std::string payload;
    NodeCommandKind kind;
  };
  const Case cases[] = {
      {"rebirth true", command_with(kRebirthMetric, SparkplugDataType::kBoolean, true),
       NodeCommandKind::kRebirth},
      {"rebirth false", command_with(kRebirthMetric, SparkplugDataType::kBoolean, false),
       NodeCommandKind::kUnsupported},
      {"rebirth as an integer", command_with(kRebirthMetric, SparkplugDataType::kInt32, true),
       NodeCommandKind::kUnsupported},
      {"reboot", command_with("Node Control/Reboot", SparkplugDataType::kBoolean, true),
       NodeCommandKind::kUnsupported},
      {"no metrics", SparkplugWire().SerializeAsString(), NodeCommandKind::kUnsupported},
      {"not protobuf", std::string("\xff\xff\xff", 3), NodeCommandKind::kMalformed},
      {"JSON", std::string(R"({"metrics":[]})"), NodeCommandKind::kMalformed},
  };
  for (const Case& command : cases) {
    SCOPED_TRACE(command.what);
    NodeCommandReader reader;
    EXPECT_EQ(reader.read(command.payload).kind, command.kind);
  }
}

TEST(SparkplugNodeCommand, TheFirstOfEachKindIsReportedAndAllAreCounted) {
  NodeCommandReader reader;
  const std::string reboot = command_with("Node Control/Reboot", SparkplugDataType::kBoolean, true);
  // The length is given explicitly; the report is expected to state it as "3 bytes".
  const std::string garbage("\xff\xff\xff", 3);
  const auto first_unsupported = reader.read(reboot);
  ASSERT_TRUE(first_unsupported.first_report);
  EXPECT_NE(first_unsupported.first_report->find("Node Control/Reboot"), std::string::npos);
  EXPECT_FALSE(reader.read(reboot).first_report);
  const auto first_malformed = reader.read(garbage);
  ASSERT_TRUE(first_malformed.first_report);
  EXPECT_NE(first_malformed.first_report->find("3 bytes"), std::string::npos);
  EXPECT_FALSE(reader.read(garbage).first_report);
  EXPECT_FALSE(
      reader.read(command_with(kRebirthMetric, SparkplugDataType::kBoolean, true)).first_report);
  // Both reboots and both garbage reads count, although the second of each gave no report.
  EXPECT_EQ(reader.unsupported(), 2u);
  EXPECT_EQ(reader.malformed(), 2u);
  EXPECT_EQ(reader.rebirths(), 1u);
}

}  // namespace
}  // namespace smd::sparkplug
