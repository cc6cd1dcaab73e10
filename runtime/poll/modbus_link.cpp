/*
 * Makes one request at a time on a line and repeats it, within a fixed deadline, while the failure
 * is one worth retrying. exchange() is the loop: it resynchronises a line that is out of step,
 * keeps the pauses, sends through the transport and hands a failure to after_failure(), which sets
 * the flags that the next resynchronise() acts on. connect() must have opened the line before a
 * read, and it resets those flags. errno carries the cause from step to step, so it is saved
 * before other calls can change it.
 */
#include "poll/modbus_link.h"

#include <modbus/modbus.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/errors.h"
#include "poll/rtu_over_tcp_transport.h"
#include "poll/serial_transport.h"
#include "poll/stoppable_poll.h"
#include "poll/tcp_transport.h"

namespace smd::poll {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A deadline already passed gives 0, never a negative wait; fractions are cut, so 2.9 ms left
// gives 2.
int milliseconds_until(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::max<long long>(0, left));
}

// libmodbus takes seconds and microseconds separately: 1500 ms becomes 1 and 500000. It refuses a
// timeout of zero, which would leave the previous one in force, hence the minimum of 1 ms.
void set_response_timeout(modbus_t* context, milliseconds timeout) {
  const auto ms = std::max<long long>(1, timeout.count());
  modbus_set_response_timeout(context, static_cast<std::uint32_t>(ms / 1000),
                              static_cast<std::uint32_t>((ms % 1000) * 1000));
}

bool is_descriptor_shortage(int error) { return error == EMFILE || error == ENFILE; }

// What to do about a process (EMFILE) or a system (ENFILE) out of descriptors.
std::string descriptor_shortage_text(int error) {
  std::string text = std::strerror(error);
  if (error == EMFILE) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      text += " (the open-file limit of smd-host is " + std::to_string(limit.rlim_cur) + ")";
    }
    text +=
        "; retrying; raise the limit (LimitNOFILE= of the service, ulimit -n) or find what "
        "holds the descriptors";
  } else {
    text += "; retrying; the system's table of open files is full";
  }
  return text;
}

}  // namespace

ModbusLink::ModbusLink(std::unique_ptr<LinkTransport> transport, std::string where,
                       int pause_after_connect_ms)
    : transport_(std::move(transport)),
      where_(std::move(where)),
      pause_after_connect_ms_(pause_after_connect_ms) {
  // The whole reply must arrive within the response timeout: with a byte
  // timeout, a peer sending one byte at a time would hold a request for as
  // long as it likes.
  modbus_set_byte_timeout(transport_->context(), 0, 0);
}

// Closing here, in the body, happens while the transport and the slot still exist; both are needed
// to give the descriptor back.
ModbusLink::~ModbusLink() { close(); }

std::unique_ptr<ModbusLink> ModbusLink::rtu(const SerialLine& line, int pause_after_connect_ms) {
  std::string where = "serial port " + line.port;
  // A statement of its own, so that `where` is read before the next one moves from it; within a
  // single call the order of the two would not be fixed.
  std::unique_ptr<LinkTransport> transport = serial_transport(line, where);
  return std::unique_ptr<ModbusLink>(
      new ModbusLink(std::move(transport), std::move(where), pause_after_connect_ms));
}

std::unique_ptr<ModbusLink> ModbusLink::tcp(const std::string& host, int port,
                                            int pause_after_connect_ms) {
  std::string where = "TCP " + host + ":" + std::to_string(port);
  std::unique_ptr<LinkTransport> transport = tcp_transport(host, port, where);
  return std::unique_ptr<ModbusLink>(
      new ModbusLink(std::move(transport), std::move(where), pause_after_connect_ms));
}

std::unique_ptr<ModbusLink> ModbusLink::rtu_over_tcp(const std::string& host, int port,
                                                     int pause_after_connect_ms) {
  std::string where = "RTU over TCP " + host + ":" + std::to_string(port);
  std::unique_ptr<LinkTransport> transport = rtu_over_tcp_transport(host, port, where);
  return std::unique_ptr<ModbusLink>(
      new ModbusLink(std::move(transport), std::move(where), pause_after_connect_ms));
}

void ModbusLink::set_frame_trace(bool on) {
  modbus_set_debug(transport_->context(), on ? TRUE : FALSE);
}

// With no stop source set, the sleep runs its full length and the result is true.
bool ModbusLink::sleep_until(Clock::time_point until) const {
  if (stop_ == nullptr) {
    std::this_thread::sleep_until(until);
    return true;
  }
  return stop_->wait_until(until);
}

// The cause travels twice: in the message, and in errno for resynchronise(), which swallows the
// exception and leaves errno for exchange() to read.
void ModbusLink::fail_to_open(int error) {
  errno = error;
  throw TransportError(where_ + ": cannot open: " +
                       (is_descriptor_shortage(error)
                            ? descriptor_shortage_text(error)
                            : modbus_strerror(error) + std::string(transport_->open_hint())));
}

void ModbusLink::connect(int timeout_ms) {
  if (connected_) return;
  // The slot is taken before the line is opened, so a shortage of descriptors shows up before the
  // port or peer is touched.
  slot_ = LinkDescriptors::acquire(stop_);
  if (!slot_.held()) {
    // Saved before the stop check can change errno. A stop returns quietly with connected_ still
    // false, which callers must check.
    const int error = errno;
    if (stop_requested()) return;
    if (is_descriptor_shortage(error)) fail_to_open(error);
    errno = EMFILE;
    throw TransportError(where_ + ": cannot open: no descriptor below " +
                         std::to_string(LinkDescriptors::kSelectLimit) +
                         " is free for the line (libmodbus waits with select())");
  }
  int opened = -1;
  try {
    opened = transport_->open(milliseconds(timeout_ms), stop_);
  } catch (...) {
    slot_.release();
    throw;
  }
  // Two failures meet here: the line did not open, or it opened but could not be moved onto the
  // slot's number. In the second case the opened descriptor is still ours and has to be closed.
  if (opened < 0 || slot_.take(opened) < 0) {
    const int error = errno;
    if (opened >= 0) transport_->close(opened);
    slot_.release();
    if (stop_requested()) return;
    fail_to_open(error);
  }
  // From here on the line is known by the slot's number, not the one open() returned.
  modbus_set_socket(transport_->context(), slot_.number());
  connected_ = true;
  opens_.fetch_add(1, std::memory_order_relaxed);
  // Flags from the previous connection say nothing about a new one; a leftover timeout count would
  // make its first timeout look like the second in a row.
  out_of_step_ = false;
  stale_reply_seen_ = false;
  silent_timeouts_ = 0;
  connection_left_behind_ = false;
  warnings_ = transport_->settle();
  if (pause_after_connect_ms_ > 0) {
    sleep_until(Clock::now() + milliseconds(pause_after_connect_ms_));
  }
  // Set after the pause, so the first request also keeps its distance from the opening.
  last_request_end_ = Clock::now();
}

// The test for zero keeps the unsigned subtraction from wrapping before the first open. Three
// opens count as two reopenings.
std::uint64_t ModbusLink::reopenings() const {
  const std::uint64_t opens = opens_.load(std::memory_order_relaxed);
  return opens > 0 ? opens - 1 : 0;
}

// The line is closed on a number of its own (restoring a serial port's
// settings), so the slot's number goes straight back to the pool.
void ModbusLink::close() {
  if (!connected_ && !slot_.held()) return;
  if (slot_.held()) {
    // The order matters: the line leaves the slot's number, the context forgets that number, and
    // only then does the slot return to the pool. Otherwise libmodbus could use a descriptor that
    // already belongs to someone else.
    const int moved = slot_.vacate();
    if (moved >= 0) transport_->close(moved);
    modbus_set_socket(transport_->context(), -1);
    slot_.release();
  }
  connected_ = false;
}

// Drops what has arrived, then waits until no byte has come for `quiet`; each new burst starts the
// wait again. With 50 ms of quiet, a byte after 20 ms moves the earliest return to 70 ms. True
// therefore means "go on", not that the line is surely quiet: the deadline and a stop give it too.
bool ModbusLink::wait_for_quiet_line(milliseconds quiet, Clock::time_point deadline) {
  const int fd = slot_.number();
  if (!transport_->drain(fd)) return false;
  auto quiet_since = Clock::now();
  while (true) {
    const auto now = Clock::now();
    if (now - quiet_since >= quiet) return true;
    if (now >= deadline) return true;  // a line that never goes quiet: try anyway
    // Waits for whichever comes first; after a timeout the top of the loop works out which one it
    // was.
    const PollResult waited =
        poll_until(fd, POLLIN, std::min(quiet_since + quiet, deadline), stop_);
    switch (waited.outcome) {
      case PollResult::Outcome::stopped:
        return true;  // the read sees the stop before its next attempt
      case PollResult::Outcome::failed:
        errno = waited.error;
        return false;
      case PollResult::Outcome::timed_out:
        break;
      case PollResult::Outcome::ready:
        // A hangup with bytes still to read is not yet a failure: the bytes are drained first.
        if ((waited.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
            (waited.revents & POLLIN) == 0) {
          errno = EIO;
          return false;
        }
        if (!transport_->drain(fd)) return false;
        quiet_since = Clock::now();
        break;
    }
  }
}

// Picks the mildest remedy that fits: waiting for quiet on an RTU line, flushing after a lone
// timeout, otherwise a new connection. A connection marked as left behind is replaced even with
// RTU framing.
bool ModbusLink::resynchronise(milliseconds quiet, Clock::time_point deadline) {
  out_of_step_ = false;
  const bool stale = std::exchange(stale_reply_seen_, false);
  if (transport_->resync() == LinkTransport::Resync::quiet_line && !connection_left_behind_) {
    return wait_for_quiet_line(quiet, deadline);
  }
  // The first silent timeout makes the count 1 and is flushed; a second makes it 2 and reconnects.
  // If the flush finds a late answer the count returns to 0, so the next timeout is again a first
  // one.
  if (!stale && silent_timeouts_ < 2 && transport_->flushes_a_single_timeout()) {
    const long dropped = transport_->flush_late_answer(slot_.number());
    if (dropped > 0) silent_timeouts_ = 0;  // a late answer: the peer answers on this connection
    if (dropped >= 0) return true;
    // The connection closed or failed meanwhile: a new one.
  }
  close();
  try {
    // The connection gets at least 1 ms even when the deadline has passed.
    connect(std::max(1, milliseconds_until(deadline)));
  } catch (const TransportError&) {
    return false;  // errno from connect()
  }
  // connect() returns normally on a stop, so the cancellation is turned into an error here.
  if (!connected_) {
    errno = ECANCELED;
    return false;
  }
  return true;
}

// With a 500 ms timeout, one retry and a quiet allowance of 20 ms this gives (500 + 20) * 2 + 100
// = 1140 ms. exchange() takes its deadline from it.
milliseconds ModbusLink::request_bound(const RequestPolicy& policy) const {
  const milliseconds timeout(std::max(1, policy.timeout_ms));
  const int attempts = std::max(0, policy.retries) + 1;
  return (timeout + transport_->quiet_allowance(timeout)) * attempts + kRequestMargin;
}

ReadResult ModbusLink::read_registers(RegisterTable table, const RequestPolicy& policy, int start,
                                      int count, std::uint16_t* registers) {
  return exchange(policy, [&](modbus_t* context) {
    return table == RegisterTable::input
               ? modbus_read_input_registers(context, start, count, registers)
               : modbus_read_registers(context, start, count, registers);
  });
}

ModbusLink::Retry ModbusLink::after_failure(int error, milliseconds timeout,
                                            Clock::time_point deadline, ReadResult& result,
                                            bool& stale_reply_forgiven) {
  if (error == ETIMEDOUT) {
    ++result.timeouts;
    ++silent_timeouts_;
    out_of_step_ = true;
    return Retry::yes;
  }
  if (error == EMBBADCRC) {
    // The transport decides whether a garbled frame puts the line out of step. If so it counts as
    // a stale reply, which rules out the flush that a lone timeout gets.
    out_of_step_ = transport_->crc_error_means_out_of_step();
    stale_reply_seen_ = out_of_step_;
    return Retry::yes;
  }
  if (error == EMBXSBUSY) {
    ++result.busy;
    // The slave took the request and could not serve it yet; it keeps no
    // count of busy answers, so this costs no attempt, only time.
    const auto again = Clock::now() + std::max(milliseconds(1), std::min(kBusyPause, timeout / 2));
    if (again >= deadline) return Retry::no;
    sleep_until(again);  // a stop is seen before the next attempt
    return Retry::without_an_attempt;
  }
  if (is_stale_reply(error)) {
    out_of_step_ = true;
    stale_reply_seen_ = true;
    // Most likely the answer to an earlier request that arrived late or
    // twice: this request was not answered yet.
    if (stale_reply_forgiven) return Retry::yes;
    // Forgiven once per read; later stale replies use up attempts.
    stale_reply_forgiven = true;
    return Retry::without_an_attempt;
  }
  // Exceptions and other Modbus errors end the read but leave the line open.
  if (is_line_failure(error)) close();
  return Retry::no;
}

ReadResult ModbusLink::exchange(const RequestPolicy& policy,
                                const std::function<int(modbus_t*)>& request) {
  ReadResult result;
  if (!connected_) {
    result.error = ENOTCONN;
    return result;
  }
  modbus_t* context = transport_->context();
  modbus_set_slave(context, policy.slave);
  const milliseconds timeout(std::max(1, policy.timeout_ms));
  const int attempts = std::max(0, policy.retries) + 1;
  const milliseconds quiet = transport_->quiet_allowance(timeout);
  const auto deadline = Clock::now() + request_bound(policy);
  bool stale_reply_forgiven = false;

  // The count goes up only when a request is sent, and a free retry takes it back. result.attempts
  // is never taken back: with one retry, a busy answer followed by two timeouts gives three
  // attempts and two timeouts.
  for (int attempt = 0; attempt < attempts;) {
    if (stop_requested()) {
      result.stopped = true;
      // An error from an earlier attempt is kept, as it says more than the cancellation.
      if (result.error == 0) result.error = ECANCELED;
      break;
    }
    if (out_of_step_) {
      ++result.resyncs;
      if (!resynchronise(quiet, deadline)) {
        // The error must not be zero, or ok() would report success. If the line is still open and
        // no stop came, the request is tried anyway and its outcome replaces this error.
        result.error = errno != 0 ? errno : EIO;
        if (!connected_ || stop_requested()) {
          result.stopped = stop_requested();
          break;
        }
      }
    }
    if (policy.pause_between_requests_ms > 0 &&
        !sleep_until(last_request_end_ + milliseconds(policy.pause_between_requests_ms))) {
      continue;  // stopped
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // No time is left for another request, so the read ends as a timeout even if an earlier
    // attempt failed otherwise.
    if (left < milliseconds(1)) {
      result.error = ETIMEDOUT;
      break;
    }
    if (transport_->drain_before_request() && !transport_->drain(slot_.number())) {
      result.error = errno;
      close();
      break;
    }
    // The last attempt gets only what remains: with 120 ms left, a 500 ms timeout becomes 120 ms.
    set_response_timeout(context, std::min(timeout, left));
    ++attempt;
    ++result.attempts;
    const int rc = transport_->exchange(request);
    const int error = rc == -1 ? errno : 0;
    last_request_end_ = Clock::now();
    // Any answer, an exception too, shows the peer answers on this line.
    if (rc >= 0 || is_exception_answer(error)) silent_timeouts_ = 0;
    if (rc >= 0) {
      result.count = rc;
      result.error = 0;
      return result;
    }
    result.error = error;
    const Retry retry = after_failure(error, timeout, deadline, result, stale_reply_forgiven);
    if (retry == Retry::no) break;
    if (retry == Retry::without_an_attempt) --attempt;
  }
  // One answer of another kind, even a busy or garbled one, is enough to keep the connection. The
  // last timeout has left out_of_step_ set, so the next read resynchronises, finds this flag and
  // reconnects.
  if (!result.ok() && !result.stopped && result.attempts > 0 &&
      result.timeouts == result.attempts && transport_->reopen_after_unanswered_read()) {
    connection_left_behind_ = true;
  }
  return result;
}

}  // namespace smd::poll
