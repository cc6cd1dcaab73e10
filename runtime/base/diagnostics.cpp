/*
 * Logs an event, then passes it to the registered sinks in the order they subscribed. The sink
 * list and the id counter are shared by the whole process under one mutex. A subscription finds
 * its own entry by id when it is destroyed.
 */
#include "base/diagnostics.h"

#include <utility>
#include <vector>

#include "base/annotated_mutex.h"

namespace smd::base {
namespace {

struct Sinks {
  Mutex mutex;
  std::uint64_t next_id GUARDED_BY(mutex) = 1;
  std::vector<std::pair<std::uint64_t, DiagnosticSink>> listening GUARDED_BY(mutex);
};

Sinks& sinks() {
  static Sinks* all = new Sinks;  // never destroyed: threads may report at exit
  return *all;
}

}  // namespace

const char* event_kind_label(EventKind kind) {
  switch (kind) {
    case EventKind::device_state:
      return "device";
    case EventKind::alarm:
      return "alarm";
    case EventKind::fault_summary:
      return "faults";
    case EventKind::broker:
      return "broker";
    case EventKind::history:
      return "history";
  }
  return "device";
}

void report_event(DiagnosticEvent event) {
  if (event.time == std::chrono::system_clock::time_point{}) {
    event.time = std::chrono::system_clock::now();
  }
  // The log level filters only this line; the sinks below get the event even when it is not
  // written.
  log(event.level, event.text);
  Sinks& all = sinks();
  MutexLock lock(all.mutex);
  // Sinks run with the mutex held, so a subscription's destructor waits for a running report, and
  // a sink that subscribes or unsubscribes here would deadlock.
  for (const auto& [id, sink] : all.listening) sink(event);
}

DiagnosticSubscription::DiagnosticSubscription(DiagnosticSink sink) {
  Sinks& all = sinks();
  MutexLock lock(all.mutex);
  id_ = all.next_id++;
  all.listening.emplace_back(id_, std::move(sink));
}

DiagnosticSubscription::~DiagnosticSubscription() {
  Sinks& all = sinks();
  MutexLock lock(all.mutex);
  for (auto it = all.listening.begin(); it != all.listening.end(); ++it) {
    if (it->first == id_) {
      all.listening.erase(it);
      break;
    }
  }
}

}  // namespace smd::base
