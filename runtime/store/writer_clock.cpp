/*
 * Backs WriterClock with the real steady clock and the condition variable's own timed wait. One
 * instance without state, created on the first call, is shared by all callers.
 */
#include "store/writer_clock.h"

namespace smd::store {
namespace {

class SteadyWriterClock final : public WriterClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                  TimePoint deadline, const std::function<bool()>& ready) override {
    return wake.wait_until(lock, deadline, ready);
  }
};

}  // namespace

std::shared_ptr<WriterClock> steady_writer_clock() {
  static const std::shared_ptr<WriterClock> clock = std::make_shared<SteadyWriterClock>();
  return clock;
}

}  // namespace smd::store
