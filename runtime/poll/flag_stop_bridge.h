#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "base/stop_source.h"

// A StopSource that follows a stop flag: for a caller that still stops with
// an atomic flag, set by a signal handler, handing it to code that waits on
// a StopSource. A thread of its own looks at the flag every 20 ms; the
// links of one run share one bridge per flag.
namespace smd_runtime {

class FlagStopBridge {
 public:
  // The bridge of `flag`, made when no one holds it yet.
  static std::shared_ptr<FlagStopBridge> of(const std::atomic<bool>& flag);

  explicit FlagStopBridge(const std::atomic<bool>& flag);
  ~FlagStopBridge();
  FlagStopBridge(const FlagStopBridge&) = delete;
  FlagStopBridge& operator=(const FlagStopBridge&) = delete;

  const StopSource& source() const { return source_; }

 private:
  StopSource source_;
  StopSource done_;  // ends the thread
  std::thread thread_;
};

}  // namespace smd_runtime
