#include "poll/flag_stop_bridge.h"

#include <chrono>

namespace smd_runtime {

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
  done_.request_stop();
  thread_.join();
}

}  // namespace smd_runtime
