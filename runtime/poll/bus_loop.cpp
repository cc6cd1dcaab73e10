#include "poll/bus_loop.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "host/SPModbus.h"
#include "base/errors.h"
#include "base/log.h"

namespace smd_runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps are cut into slices this long so a stop request is seen quickly.
constexpr auto kStopCheckSlice = std::chrono::milliseconds(20);

void report(const std::string& line) { log(LogLevel::warn, line); }

std::string hex_address(int address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(address));
  return text;
}

}  // namespace

BusLoop::BusLoop(std::unique_ptr<ModbusLink> link, std::vector<PolledDevice*> devices,
                 std::optional<std::uint64_t> rounds, const std::atomic<bool>& stop,
                 LinePolicy line)
    : link_(std::move(link)), rounds_(rounds), stop_(stop), line_(line) {
  link_->watch_stop(stop_);
  for (PolledDevice* polled : devices) {
    Schedule schedule;
    schedule.polled = polled;
    schedules_.push_back(schedule);
  }
}

BusLoop::~BusLoop() { join(); }

// Nothing may escape a bus thread: that would end the whole process.
void BusLoop::start() {
  thread_ = std::thread([this] {
    try {
      run();
    } catch (const std::exception& e) {
      report(link_->where() + ": polling stopped: " + e.what());
    } catch (...) {
      report(link_->where() + ": polling stopped by an unknown failure");
    }
  });
}

void BusLoop::join() {
  if (thread_.joinable()) thread_.join();
}

bool BusLoop::done(const Schedule& s) const {
  return rounds_ && s.polled->stats.rounds() >= *rounds_;
}

bool BusLoop::wait_until(Clock::time_point due) const {
  while (!stop_.load()) {
    const auto now = Clock::now();
    if (now >= due) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(due - now, kStopCheckSlice));
  }
  return false;
}

void BusLoop::restore_saved_records() {
  for (Schedule& s : schedules_) {
    if (!s.polled->restore) continue;
    const std::uint32_t id = s.polled->config->data_id;
    try {
      const DeviceController::RestoreScope restoring(*s.polled->controller);
      if (s.polled->device->LoadFromCache(*s.polled->restore) == 0) {
        report("device " + std::to_string(id) + ": the saved record was refused by the device (" +
               std::to_string(s.polled->restore->size()) + " bytes)");
      }
    } catch (const std::exception& e) {
      report("device " + std::to_string(id) + ": restoring the saved record failed: " + e.what());
    }
    s.polled->restore.reset();
  }
}

void BusLoop::run() {
  started_ = Clock::now();
  for (Schedule& s : schedules_) s.next_due = started_;
  restore_saved_records();
  while (!stop_.load()) {
    Schedule* next = nullptr;
    for (Schedule& s : schedules_) {
      if (done(s)) continue;
      if (next == nullptr || s.next_due < next->next_due) next = &s;
    }
    if (next == nullptr) break;
    if (!wait_until(next->next_due)) break;
    const auto started = Clock::now();
    const Outcome outcome = poll_round(*next);
    if (outcome == Outcome::interrupted) break;
    account(*next, outcome, started);
    if (line_ == LinePolicy::close_between_rounds) link_->close();
  }
  link_->close();
}

void BusLoop::account(Schedule& s, Outcome outcome, Clock::time_point started) {
  PolledDevice& polled = *s.polled;
  const DeviceConfig& config = *polled.config;
  const auto finished = Clock::now();
  if (outcome == Outcome::completed) {
    polled.stats.add_completed(finished - started);
    s.consecutive_failures = 0;
    s.last_error.clear();
    if (s.offline || !s.online_reported) polled.controller->report_online();
    s.offline = false;
    s.online_reported = true;
  } else {
    polled.stats.add_failed(s.failure);
    ++s.consecutive_failures;
    if (!s.offline && s.consecutive_failures >= config.offline_after_failures) {
      s.offline = true;
      polled.controller->report_offline(s.consecutive_failures, config.offline_retry_ms,
                                        s.last_error.empty() ? last_open_error_ : s.last_error);
    }
  }
  polled.elapsed = finished - started_;
  const int interval = s.offline ? config.offline_retry_ms : config.poll_interval_ms;
  s.next_due = started + std::chrono::milliseconds(interval);
}

bool BusLoop::ensure_connected(Schedule& s) {
  if (link_->connected()) return true;
  try {
    link_->connect(s.polled->config->transport.timeout_ms);
  } catch (const TransportError& e) {
    // One message per distinct cause; the retries that follow stay quiet.
    if (last_open_error_ != e.what()) report(e.what());
    last_open_error_ = e.what();
    s.polled->last_error = e.what();
    return false;
  }
  if (!link_->connected()) return false;  // stopped
  if (!last_open_error_.empty()) report(link_->where() + ": open again");
  last_open_error_.clear();
  if (!link_->warnings().empty()) report(link_->warnings());
  return true;
}

void BusLoop::note_device_error(Schedule& s, const std::string& error) {
  s.polled->last_error = error;
  if (s.last_error == error) return;
  s.last_error = error;
  report("device " + std::to_string(s.polled->config->data_id) + " on " + link_->where() + ": " +
         error);
}

BusLoop::Outcome BusLoop::poll_round(Schedule& s) {
  PolledDevice& polled = *s.polled;
  const TransportConfig& transport = polled.config->transport;
  if (!ensure_connected(s)) {
    if (stop_.load()) return Outcome::interrupted;
    s.failure = FailureCause::line;
    return Outcome::failed;
  }
  const RequestPolicy policy{transport.slave, transport.timeout_ms, transport.retries,
                             transport.pause_between_requests_ms};
  try {
    polled.controller->begin_round();
    polled.device->RefreshStatus();
    while (const std::optional<PendingRead> read = polled.controller->take_pending_read()) {
      if (stop_.load()) return Outcome::interrupted;
      if (read->count < 1 || read->count > static_cast<int>(SPModbus::kRegisterBufferSize)) {
        note_device_error(s, "the device asked for " + std::to_string(read->count) +
                                 " registers at " + hex_address(read->start) +
                                 "; one read carries 1 to 125");
        polled.device->on_error();
        s.failure = FailureCause::refused;
        return Outcome::failed;
      }
      const ReadResult result =
          link_->read_holding_registers(policy, read->start, read->count, polled.device->reg_buf_);
      polled.stats.add_timeouts(result.timeouts);
      polled.stats.add_retries(result.attempts - 1);
      if (result.stopped) return Outcome::interrupted;
      if (!result.ok()) {
        note_device_error(s, "read of " + std::to_string(read->count) + " registers at " +
                                 hex_address(read->start) + " from slave " +
                                 std::to_string(transport.slave) +
                                 " failed: " +
                                 modbus_error_with_hint(result.error, link_->rtu_framing(),
                                                        "transport.slave"));
        polled.device->on_error();
        s.failure = failure_cause_of(result.error);
        return Outcome::failed;
      }
      polled.device->process_payload(SPModbus::HOLDING_REGISTERS,
                                     static_cast<unsigned int>(result.count));
    }
  } catch (const std::exception& e) {
    note_device_error(s, std::string("round aborted: ") + e.what());
    s.failure = FailureCause::refused;
    return Outcome::failed;
  }
  // A round the device ended without publishing (it refused a response) is
  // as good as a failed one: nothing new was published.
  if (polled.controller->round_published()) return Outcome::completed;
  s.failure = FailureCause::refused;
  polled.last_error = "the device refused an answer and published no record";
  return Outcome::failed;
}

}  // namespace smd_runtime
