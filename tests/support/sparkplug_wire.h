#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sparkplug/sparkplug_payload.pb.h"

// Our payload bytes read back with the generated classes, for tests that
// check fields and their presence.
using SparkplugWire = smd::sparkplug::wire::SparkplugPayload;

inline SparkplugWire parse_sparkplug(const std::string& bytes) {
  SparkplugWire payload;
  EXPECT_TRUE(payload.ParseFromString(bytes)) << "not a Sparkplug B payload";
  return payload;
}

inline const SparkplugWire::Metric* find_metric(const SparkplugWire& payload,
                                                const std::string& name) {
  for (const auto& metric : payload.metrics()) {
    if (metric.name() == name) return &metric;
  }
  return nullptr;
}
