/*
 * Turns an atomic flag into a stop request by polling it on a thread, which ends after passing the
 * stop on.
 */
#include "poll/flag_stop_bridge.h"

#include <chrono>
#include <map>
#include <mutex>

namespace smd_runtime {

std::shared_ptr<FlagStopBridge> FlagStopBridge::of(const std::atomic<bool>& flag) {
  static std::mutex mutex;
  static std::map<const std::atomic<bool>*, std::weak_ptr<FlagStopBridge>> bridges;
  std::lock_guard<std::mutex> lock(mutex);
  // Held weakly, so the map keeps no bridge alive; once the last holder lets go, the next call
  // makes a new one.
  std::weak_ptr<FlagStopBridge>& held = bridges[&flag];
  std::shared_ptr<FlagStopBridge> bridge = held.lock();
  if (!bridge) {
    bridge = std::make_shared<FlagStopBridge>(flag);
    held = bridge;
  }
  return bridge;
}

FlagStopBridge::FlagStopBridge(const std::atomic<bool>& flag)
    : thread_([this, &flag] {
        do {
          if (flag.load()) {
            source_.request_stop();
            return;
          }
        } while (done_.wait_for(std::chrono::milliseconds(20)));
      }) {}

FlagStopBridge::~FlagStopBridge() {
  // Without this, join() would wait until the flag is set.
  done_.request_stop();
  thread_.join();
}

}  // namespace smd_runtime
