#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/log.h"

// What happened that an operator should hear of, as one event: a device's
// state change, an alarm, a summary of intermittent faults, a broker's or
// the history's trouble. Each event is written as a line on standard error
// (the journal) and handed, the same, to every sink listening: the status
// page's event log, or a test that checks events rather than reading
// standard error.
namespace smd::base {

enum class EventKind { device_state, alarm, fault_summary, broker, history };

// "device", "alarm", "faults", "broker", "history".
const char* event_kind_label(EventKind kind);

struct DiagnosticEvent {
  EventKind kind = EventKind::device_state;
  LogLevel level = LogLevel::info;
  std::optional<std::uint32_t> data_id;  // the device's, when it is one device's
  std::chrono::system_clock::time_point time{};
  std::string text;  // the line as written, without time or level
};

using DiagnosticSink = std::function<void(const DiagnosticEvent&)>;

// Stamps the event with the time (unless it has one), writes it at its level
// and hands it to each sink, on the calling thread. Thread-safe; a sink must
// be quick and must not report events itself.
void report_event(DiagnosticEvent event);

// A sink listening while this lives. Sinks listen process-wide, as the log
// level applies process-wide.
class DiagnosticSubscription {
 public:
  explicit DiagnosticSubscription(DiagnosticSink sink);
  ~DiagnosticSubscription();
  DiagnosticSubscription(const DiagnosticSubscription&) = delete;
  DiagnosticSubscription& operator=(const DiagnosticSubscription&) = delete;

 private:
  std::uint64_t id_;
};

}  // namespace smd::base
