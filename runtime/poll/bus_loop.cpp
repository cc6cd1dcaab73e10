/*
 * Polls the devices that share one Modbus link, one round at a time, on a thread of its own. run
 * first restores saved records, then repeatedly picks the unfinished device that is due earliest,
 * waits for that time, lets poll_round do the requests and hands the outcome to account. account
 * updates the statistics and the online or offline state and sets the next due time, which drives
 * the next choice. poll_round leaves its failure cause and text in the device's poll state, so
 * account must run after it and before the next round of that device.
 */
#include "poll/bus_loop.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "base/console_origin.h"
#include "base/errors.h"
#include "base/log.h"
#include "host/SPModbus.h"

namespace smd::poll {

namespace {

using Clock = std::chrono::steady_clock;

void report(const std::string& line) { log(LogLevel::warn, line); }

// Pads to four digits, so 300 becomes "0x012C". A negative address turns into eight digits, which
// still fit the buffer.
std::string hex_address(int address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(address));
  return text;
}

}  // namespace

// Takes over the link but keeps only pointers to the devices, which must outlive the loop's
// thread.
BusLoop::BusLoop(std::unique_ptr<ModbusLink> link, std::vector<PolledDevice*> devices,
                 std::optional<std::uint64_t> rounds, const StopSource& stop, LinePolicy line)
    : link_(std::move(link)),
      devices_(std::move(devices)),
      rounds_(rounds),
      stop_(stop),
      line_(line) {
  link_->watch_stop(stop_);
}

// Only waits and requests no stop: unless the rounds are limited or polling fails, the stop source
// must be triggered first or this blocks.
BusLoop::~BusLoop() { join(); }

// Nothing may escape a bus thread: that would end the whole process.
void BusLoop::start(std::function<void()> ended) {
  thread_ = std::thread([this, ended = std::move(ended)] {
    try {
      run();
    } catch (const std::exception& e) {
      report(link_->where() + ": polling stopped: " + e.what());
    } catch (...) {
      report(link_->where() + ": polling stopped by an unknown failure");
    }
    // Set before the callback, so whoever it notifies already finds the loop marked as ended. The
    // callback runs on the bus thread after failures too; it must not throw or call join.
    ended_.store(true, std::memory_order_release);
    if (ended) ended();
  });
}

void BusLoop::join() {
  if (thread_.joinable()) thread_.join();
}

bool BusLoop::done(const PolledDevice& d) const { return rounds_ && d.stats.rounds() >= *rounds_; }

void BusLoop::restore_saved_records() {
  for (PolledDevice* d : devices_) {
    if (!d->restore) continue;
    const std::uint32_t id = d->config->data_id;
    try {
      const ConsoleOrigin origin(id);
      const DeviceController::RestoreScope restoring(*d->controller);
      if (d->device->LoadFromCache(*d->restore) == 0) {
        report("device " + std::to_string(id) + ": the saved record was refused by the device (" +
               std::to_string(d->restore->size()) + " bytes)");
      }
    } catch (const std::exception& e) {
      report("device " + std::to_string(id) + ": restoring the saved record failed: " + e.what());
    }
    // Dropped whether it was accepted, refused or threw, so a record is tried once. The catch is
    // per device, and one failure does not keep the others from being restored.
    d->restore.reset();
  }
}

void BusLoop::run() {
  // A device polled before (by the loop this one replaces) keeps its time.
  const auto now = Clock::now();
  for (PolledDevice* d : devices_) {
    if (!d->poll.started) d->poll.next_due = now;
  }
  restore_saved_records();
  while (!stop_.stop_requested()) {
    PolledDevice* next = nullptr;
    for (PolledDevice* d : devices_) {
      if (done(*d)) continue;
      // The strict comparison lets the device listed first win a tie. Its due time then moves on
      // by its interval, so the other one gets its turn.
      if (next == nullptr || d->poll.next_due < next->poll.next_due) next = d;
    }
    if (next == nullptr) break;
    if (!stop_.wait_until(next->poll.next_due)) break;
    const auto started = Clock::now();
    const Outcome outcome = poll_round(*next);
    // A round cut short by a stop is not accounted for: it counts neither as completed nor as
    // failed and cannot push a device offline.
    if (outcome == Outcome::interrupted) break;
    account(*next, outcome, started);
    if (line_ == LinePolicy::close_between_rounds) link_->close();
  }
  link_->close();
}

void BusLoop::account(PolledDevice& polled, Outcome outcome, Clock::time_point started) {
  PollState& s = polled.poll;
  const DeviceConfig& config = *polled.config;
  const auto finished = Clock::now();
  if (!s.started) s.first_round = started;
  s.started = true;
  if (!s.health) s.health.emplace(config.data_id);
  std::vector<DiagnosticEvent> events;
  if (outcome == Outcome::completed) {
    polled.stats.add_completed(finished - started);
    s.consecutive_failures = 0;
    // The first completed round reports the device online even if it was never offline; after that
    // only a return from offline does.
    if (s.offline || !s.online_reported) polled.controller->report_online();
    s.offline = false;
    s.online_reported = true;
    events = s.health->round_completed(finished);
  } else {
    polled.stats.add_failed(s.failure);
    ++s.consecutive_failures;
    // A round with no failure text of its own failed on the line, which
    // ensure_connected said already.
    events = s.health->round_failed(finished, s.failure, s.failure_text);
    s.failure_text.clear();
    // With a limit of 3, the first two failures change nothing and the third reports the device
    // offline. Later failures skip this block until a completed round clears s.offline.
    if (!s.offline && s.consecutive_failures >= config.offline_after_failures) {
      s.offline = true;
      // The failure that made the device offline: causes change while a
      // peer goes away (a reset read, then refused connects).
      polled.controller->report_offline(s.consecutive_failures, config.offline_retry_ms,
                                        polled.last_error);
      for (DiagnosticEvent& e : s.health->went_offline(
               finished, s.consecutive_failures, config.offline_retry_ms, polled.last_error)) {
        events.push_back(std::move(e));
      }
    }
  }
  for (DiagnosticEvent& e : events) report_event(std::move(e));
  const int interval = s.offline ? config.offline_retry_ms : config.poll_interval_ms;
  // Counted from the start of the round, so a 300 ms round at a 1000 ms interval leaves a 700 ms
  // pause. A round longer than its interval makes the device due at once, but missed rounds do not
  // pile up.
  s.next_due = started + std::chrono::milliseconds(interval);
  // Includes the last round's interval: rounds started at 0, 1000 and 2000 ms give 3000 ms. It
  // needs the next_due set just above.
  polled.elapsed = std::max(finished, s.next_due) - s.first_round;
}

bool BusLoop::ensure_connected(PolledDevice& d) {
  if (link_->connected()) return true;
  try {
    link_->connect(d.config->transport.timeout_ms);
  } catch (const TransportError& e) {
    // One message per distinct cause; the retries that follow stay quiet.
    if (open_error_.occurred(e.what()).report) report(e.what());
    d.last_error = e.what();
    return false;
  }
  // No exception and still no connection means a stop; poll_round tells this from a failed line by
  // asking stop_ again.
  if (!link_->connected()) return false;  // stopped
  if (open_error_.active()) report(link_->where() + ": open again");
  // Ends the failure episode, so the same cause is reported afresh if the line fails again later.
  open_error_.cleared();
  if (!link_->warnings().empty()) report(link_->warnings());
  return true;
}

void BusLoop::note_device_error(PolledDevice& d, const std::string& error) {
  // Said, or counted, once the round is accounted for (DeviceHealth).
  d.last_error = error;
  d.poll.failure_text =
      "device " + std::to_string(d.config->data_id) + " on " + link_->where() + ": " + error;
}

BusLoop::Outcome BusLoop::poll_round(PolledDevice& polled) {
  PollState& s = polled.poll;
  const TransportConfig& transport = polled.config->transport;
  if (!ensure_connected(polled)) {
    if (stop_.stop_requested()) return Outcome::interrupted;
    s.failure = FailureCause::line;
    return Outcome::failed;
  }
  const RequestPolicy policy{transport.slave, transport.timeout_ms, transport.retries,
                             transport.pause_between_requests_ms};
  try {
    // What the device prints is its own; what the link prints meanwhile is not.
    const ConsoleOrigin device_text(polled.config->data_id);
    polled.controller->begin_round();
    polled.device->RefreshStatus();
    // Does one read after another until the controller has none pending; the round's result is
    // decided only after that.
    while (const std::optional<PendingRead> read = polled.controller->take_pending_read()) {
      if (stop_.stop_requested()) return Outcome::interrupted;
      // Must come before the read, because the link writes the registers straight into the
      // device's reg_buf_.
      if (read->count < 1 || read->count > static_cast<int>(SPModbus::kRegisterBufferSize)) {
        note_device_error(polled, "the device asked for " + std::to_string(read->count) +
                                      " registers at " + hex_address(read->start) +
                                      "; one read carries 1 to 125");
        polled.device->on_error();
        s.failure = FailureCause::refused;
        return Outcome::failed;
      }
      // The lambda limits link_text to the read itself, so the device's own origin applies again
      // when its payload is processed.
      const ReadResult result = [&] {
        const ConsoleOrigin link_text(std::nullopt);
        return link_->read_holding_registers(policy, read->start, read->count,
                                             polled.device->reg_buf_);
      }();
      polled.stats.add_timeouts(result.timeouts);
      // A busy slave asked again is counted as such, not as a retry.
      polled.stats.add_retries(result.attempts - 1 - result.busy);
      polled.stats.add_busy_answers(result.busy);
      if (result.stopped) return Outcome::interrupted;
      if (!result.ok()) {
        note_device_error(
            polled,
            "read of " + std::to_string(read->count) + " registers at " + hex_address(read->start) +
                " from slave " + std::to_string(transport.slave) + " failed: " +
                modbus_error_with_hint(result.error, link_->rtu_framing(), "transport.slave"));
        polled.device->on_error();
        s.failure = failure_cause_of(result.error);
        return Outcome::failed;
      }
      polled.device->process_payload(SPModbus::HOLDING_REGISTERS,
                                     static_cast<unsigned int>(result.count));
    }
  } catch (const std::exception& e) {
    note_device_error(polled, std::string("round aborted: ") + e.what());
    s.failure = FailureCause::refused;
    return Outcome::failed;
  }
  // A round the device ended without publishing (it refused a response) is
  // as good as a failed one: nothing new was published.
  if (polled.controller->round_published()) return Outcome::completed;
  s.failure = FailureCause::refused;
  note_device_error(polled, "the device refused an answer and published no record");
  return Outcome::failed;
}

}  // namespace smd::poll
