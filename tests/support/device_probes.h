#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "host/SPModbus.h"
#include "qv520/QV520.h"
#include "qv520/QV520_Data_t.h"
#include "support/recording_controller.h"
#include "unidata/UniDataDevice.h"

// The QV520 driver with the template's protected state opened up for tests.
// The record is packed: copy a field out (static_cast) before handing it to
// anything that takes a reference, such as EXPECT_EQ.
class QV520Probe : public QV520 {
 public:
  using QV520::alarm_ids_;
  using QV520::b_mode_;
  using QV520::data_;
  using QV520::signal_names_;

  std::vector<unsigned char> record_bytes() const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&data_);
    return std::vector<unsigned char>(bytes, bytes + sizeof(data_));
  }
};

// A bare device on the template, for the round cycle on its own. Its
// RunCheckThreshold hook shows up in the controller's call list, and its
// SendSP override must never be taken by the round's publication.
class TemplateProbe : public UniDataDevice<QV520_Data_t, SPModbus, kQV520RecordType> {
 public:
  using UniDataDevice::data_;

  int process_payload(SPModbus::tab_type, unsigned int) override { return 0; }

  void RunCheckThreshold() override {
    need_report_at_hook = need_report_;
    if (auto recorder = std::dynamic_pointer_cast<RecordingController>(controller_.lock())) {
      recorder->record(RecordingController::Call("RunCheckThreshold"));
    }
  }

  int SendSP(int, const unsigned char*, unsigned int, bool) override {
    ++overridden_send_sp_calls;
    return 0;
  }

  std::vector<unsigned char> record_bytes() const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&data_);
    return std::vector<unsigned char>(bytes, bytes + sizeof(data_));
  }

  bool need_report_at_hook = false;
  int overridden_send_sp_calls = 0;
};
