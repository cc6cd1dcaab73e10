// The device interface's in-line defaults as a QV520 device carries them, and
// the stand-in host's answers when a device has no controller.
#include <gtest/gtest.h>
#include <json/value.h>

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/device_probes.h"
#include "support/recording_controller.h"

namespace {

TEST(GetValue, ThrowsDataNotReadyForEveryIdAndKey) {
  QV520 device;
  attach_recorder(device, 7);
  const VDeviceInterface& query = device;
  const std::vector<std::pair<unsigned int, std::string>> queries = {
      {0, ""}, {0, "temp"}, {7, "val_0500"}, {std::numeric_limits<unsigned int>::max(), "x"}};
  for (const auto& [id, key] : queries) {
    try {
      query.Get_Value(id, key);
      ADD_FAILURE() << "Get_Value(" << id << ", \"" << key << "\") returned";
    } catch (const std::out_of_range& error) {
      EXPECT_STREQ(error.what(), "数据未就绪") << id << " " << key;
    }
  }
}

TEST(GetValue, LeavesTheDeviceAsItWas) {
  QV520Probe device;
  auto recorder = attach_recorder(device, 7);
  const std::vector<unsigned char> before = device.record_bytes();
  EXPECT_THROW(device.Get_Value(1, "k"), std::out_of_range);
  EXPECT_EQ(device.record_bytes(), before);
  EXPECT_FALSE(device.data_valid_);
  EXPECT_TRUE(recorder->calls.empty());
}

TEST(OnError, PrintsTheLineAndReturnsZeroEachTime) {
  QV520Probe device;
  auto recorder = attach_recorder(device, 7);
  device.poll_step_ = 2;
  const std::vector<unsigned char> before = device.record_bytes();

  testing::internal::CaptureStdout();
  const int first = device.on_error();
  const int second = device.on_error();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SPModbus get error\nSPModbus get error\n");

  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(device.poll_step_, 2);
  EXPECT_EQ(device.record_bytes(), before);
  EXPECT_TRUE(recorder->calls.empty());
}

TEST(ChildDevices, NoneForAnyIndex) {
  QV520 device;
  EXPECT_EQ(device.GetChildVDevice(0), nullptr);
  EXPECT_EQ(device.GetChildVDevice(5), nullptr);
  EXPECT_EQ(device.GetChildVDevice(std::numeric_limits<unsigned int>::max()), nullptr);
  EXPECT_TRUE(device.GetAllChildVDevices().empty());
}

TEST(Identity, DataIdDeviceTypeAndControllerDbFlagComeFromTheHostMembers) {
  QV520 device;
  EXPECT_EQ(device.DataId(), 0u);
  device.Init(std::make_shared<RecordingController>(), 4000000000u, Json::Value());
  EXPECT_EQ(device.DataId(), 4000000000u);

  const VDeviceInterface& as_interface = device;
  EXPECT_EQ(as_interface.DeviceType(), "qv520");
  EXPECT_EQ(&as_interface.DeviceType(), &device.device_type_) << "returned a copy";

  EXPECT_FALSE(device.UseControllerDb());
  device.use_controller_db_ = true;
  EXPECT_TRUE(device.UseControllerDb());
}

// A device whose controller is missing or gone still runs; the host services
// do nothing and answer neutrally.
TEST(HostWithoutController, ServicesAnswerNeutrally) {
  QV520Probe never_attached;
  QV520Probe orphaned;
  {
    auto controller = std::make_shared<RecordingController>();
    orphaned.Init(controller, 9, Json::Value());
  }
  for (QV520Probe* device : {&never_attached, &orphaned}) {
    const unsigned char byte = 0;
    const float value = 1.0f;
    EXPECT_EQ(device->SMDVDevice::SendSP(kQV520RecordType, &byte, 1, false), 0);
    EXPECT_EQ(device->Reset(), 0);
    EXPECT_FALSE(device->CheckAOReport("k", 1.0f));
    EXPECT_EQ(device->CheckThreshold("k", "", value, 1), 0);
    EXPECT_EQ(device->DoBatchCheckThreshold({}), 0);
    EXPECT_EQ(device->SaveDeviceHistory(&byte, 1), 0);
    EXPECT_EQ(device->SMDSPDevice::RefreshStatus(), 0);
    EXPECT_EQ(device->modbus_read_registers(0x0101, 2), 0);
    EXPECT_EQ(device->SPModbus::InitSetting(Json::Value()), 1);

    testing::internal::CaptureStdout();
    EXPECT_EQ(device->RefreshStatus(), 1);
    device->poll_step_ = 3;
    EXPECT_EQ(device->process_payload(SPModbus::HOLDING_REGISTERS, 18), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rvSize is 0\n");
    EXPECT_TRUE(device->data_valid_);
  }
}

}  // namespace
