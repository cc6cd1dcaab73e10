/*
 * Feeds a QV520 three holding-register payloads in turn and checks that the last returns 0 with a
 * 91-byte record published by then.
 */
#include <gtest/gtest.h>

#include "qv520/QV520.h"
#include "support/recording_controller.h"

TEST(Smoke, RoundOverRecorder) {
  QV520 device;
  auto recorder = attach_recorder(device, 7);
  device.RefreshStatus();
  device.process_payload(SPModbus::HOLDING_REGISTERS, 2);
  device.process_payload(SPModbus::HOLDING_REGISTERS, 32);
  EXPECT_EQ(device.process_payload(SPModbus::HOLDING_REGISTERS, 18), 0);
  ASSERT_NE(recorder->find("SendSP"), nullptr);
  EXPECT_EQ(recorder->find("SendSP")->count, 91);
}
