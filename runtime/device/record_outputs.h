#pragma once

#include "device/device_namespace.h"
#include "records/message_lines.h"
#include "records/published_record.h"

// Where a device controller's records, history rows, status and alarm lines
// go. The controller knows only this; the run puts its writers behind it
// (the record stream, the history, the publisher), so the bus thread hands
// things over and goes on, and none of the writers is a dependency of the
// device layer.
namespace smd::device {

class RecordOutputs {
 public:
  virtual ~RecordOutputs() = default;

  // A record the device published; `record.bytes` is valid during the call only.
  virtual void publish(const RecordArrival& record) = 0;
  // Saves the record to the history: true when it was taken.
  virtual bool save(const RecordArrival& record) = 0;
  virtual void status(const DeviceStatus& status) = 0;
  virtual void alarm(const AlarmChange& alarm) = 0;
};

}  // namespace smd::device
