#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/stop_source.h"
#include "config/config.h"
#include "poll/link_descriptors.h"
#include "poll/link_transport.h"
#include "poll/modbus_errors.h"
#include "poll/poll_namespace.h"
#include "poll/round_stats.h"

// One Modbus master connection (a serial line, a TCP peer, or a TCP peer
// taking RTU frames), shared by the devices of one bus. Reads are made one
// at a time by the bus's thread.
namespace smd::poll {

// How one device's requests are made on the shared line.
struct RequestPolicy {
  int slave = 1;
  int timeout_ms = 500;
  int retries = 1;
  int pause_between_requests_ms = 0;
};

struct ReadResult {
  int count = 0;  // registers delivered; 0 on failure
  int error = 0;  // errno of the last attempt; 0 on success
  int attempts = 0;
  int timeouts = 0;      // attempts that ended in a timeout
  int resyncs = 0;       // times the line was put back in step during the read
  int busy = 0;          // "slave device busy" answers, each asked again after a pause
  bool stopped = false;  // a stop request ended the read before its answer
  bool ok() const { return error == 0; }
};

class ModbusLink {
 public:
  // A line framed by silence (RTU) counts as back in step after this long
  // without a byte (at most half the request's timeout): a late reply still
  // on its way is flushed instead of being taken as the answer to the next
  // request.
  static constexpr std::chrono::milliseconds kQuietLine = LinkTransport::kQuietLine;
  // How long a slave that answered "slave device busy" is left alone before
  // it is asked again (at most half the request's timeout).
  static constexpr std::chrono::milliseconds kBusyPause{100};
  // What a request may take beyond its attempts' timeouts (and, on an RTU
  // line, one quiet-line wait per attempt): reopening a connection, pauses.
  static constexpr std::chrono::milliseconds kRequestMargin{100};

  // A serial line; TransportError when libmodbus refuses the line settings.
  static std::unique_ptr<ModbusLink> rtu(const SerialLine& line, int pause_after_connect_ms);
  static std::unique_ptr<ModbusLink> tcp(const std::string& host, int port,
                                         int pause_after_connect_ms);
  // RTU frames over a TCP connection (a serial device server, an RTU gateway).
  static std::unique_ptr<ModbusLink> rtu_over_tcp(const std::string& host, int port,
                                                  int pause_after_connect_ms);
  ~ModbusLink();
  ModbusLink(const ModbusLink&) = delete;
  ModbusLink& operator=(const ModbusLink&) = delete;

  // "serial port /dev/ttyUSB0", "TCP 127.0.0.1:502" or "RTU over TCP
  // 127.0.0.1:4001", for messages.
  const std::string& where() const { return where_; }
  // A serial port, held for the whole run; a socket may be closed between rounds.
  bool serial() const { return transport_->serial_line(); }
  // Requests go out as RTU frames (a serial line, or RTU over TCP).
  bool rtu_framing() const { return transport_->resync() == LinkTransport::Resync::quiet_line; }

  // Waits (for a free descriptor slot, a connection, a pause, a quiet line)
  // end at once when `stop` is requested; a read then returns before its
  // next attempt. `stop` must outlive the link.
  void watch_stop(const StopSource& stop) { stop_ = &stop; }
  // A serial line is opened exclusively (flock and TIOCEXCL): a second
  // user is refused with the holder named. `shared` opens it without, next
  // to whoever holds it, and must be set before connect().
  void share_line(bool shared) { transport_->share_line(shared); }
  // libmodbus's own trace of every frame sent and received (libmodbus writes
  // it to standard output, errors to standard error); off by default.
  void set_frame_trace(bool on);

  // Opens the line unless it is open, within `timeout_ms` for a TCP
  // connection; TransportError naming the port or address and the cause
  // (a host name that does not resolve says so; so does a process out of
  // descriptors, which the next call tries again). Returns without opening
  // when a stop was requested.
  void connect(int timeout_ms = 1000);
  // Any thread may ask (metrics); only the bus thread changes it.
  bool connected() const { return connected_.load(std::memory_order_relaxed); }
  // Successful opens after the first one: how often the line was lost.
  std::uint64_t reopenings() const;
  void close();

  // Reads `count` holding registers into `registers` within timeout_ms per
  // attempt, and within request_bound() in all whatever the peer does
  // (libmodbus's byte timeout is off: the response timeout bounds the whole
  // reply, so a peer sending a byte now and then cannot stretch it).
  // Timeouts and garbled or stale replies are retried. An exception
  // response is an answer, and asking again gets the same one, except
  // "slave device busy", which means "ask again later": the request is made
  // again after kBusyPause, without using up an attempt, for as long as the
  // read's bound leaves time; if it runs out, the busy answer is the result.
  // After a timeout or a stale reply (another transaction's, another
  // slave's, or of the wrong function or length) the line is put back in
  // step before the next request: an RTU line (serial, or RTU over TCP)
  // waits for a quiet line and is flushed. A TCP connection is flushed after
  // a single timeout (a late answer that came meanwhile is dropped, and
  // shows that the peer still answers on it); it is reopened when it failed
  // or closed, after a stale reply (the rest of a late or half-sent reply
  // may still come), and after a second timeout in a row with nothing
  // heard, which leaves a peer gone half-open (accepting new connections but
  // no longer answering on this one) behind. RTU over TCP reconnects before
  // the read after one that got no answer at all (its peer may have gone
  // half-open). A stale reply costs no attempt, once per read: it answered
  // an earlier request. A failure of the line itself closes it so the next
  // round reopens it.
  ReadResult read_holding_registers(const RequestPolicy& policy, int start, int count,
                                    std::uint16_t* registers) {
    return read_registers(RegisterTable::holding, policy, start, count, registers);
  }
  // The same for either table (input registers: function 0x04).
  ReadResult read_registers(RegisterTable table, const RequestPolicy& policy, int start, int count,
                            std::uint16_t* registers);
  // The same for any one request (coils, discrete inputs, writes): `request`
  // makes it on the context as libmodbus's calls do, and its result is
  // ReadResult::count.
  ReadResult exchange(const RequestPolicy& policy, const std::function<int(modbus_t*)>& request);
  // The longest a read with `policy` takes.
  std::chrono::milliseconds request_bound(const RequestPolicy& policy) const;

  // Warnings about line features the port does not support, empty if none.
  const std::string& warnings() const { return warnings_; }

 private:
  using Clock = std::chrono::steady_clock;

  ModbusLink(std::unique_ptr<LinkTransport> transport, std::string where,
             int pause_after_connect_ms);
  bool stop_requested() const { return stop_ != nullptr && stop_->stop_requested(); }
  // Sleeps until `until`; false when a stop was requested.
  bool sleep_until(Clock::time_point until) const;
  [[noreturn]] void fail_to_open(int error);
  // Puts the line back in step; false (errno set) when it could not be.
  bool resynchronise(std::chrono::milliseconds quiet, Clock::time_point deadline);
  bool wait_for_quiet_line(std::chrono::milliseconds quiet, Clock::time_point deadline);
  // After a failed exchange: whether the read asks again, and whether that
  // uses up one of its attempts; the line's state and `result`'s counts
  // follow the error.
  enum class Retry { yes, without_an_attempt, no };
  Retry after_failure(int error, std::chrono::milliseconds timeout, Clock::time_point deadline,
                      ReadResult& result, bool& stale_reply_forgiven);

  std::unique_ptr<LinkTransport> transport_;
  std::string where_;
  int pause_after_connect_ms_;
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> opens_{0};
  bool out_of_step_ = false;
  // Why the line is out of step: a reply that was not the answer (or a
  // broken one), rather than only a timeout.
  bool stale_reply_seen_ = false;
  // Timeouts in a row with nothing heard from the peer since: a second one
  // on a TCP connection means it no longer answers (half-open).
  int silent_timeouts_ = 0;
  // No attempt of the last read was answered: the next one reconnects
  // rather than waiting for a quiet line.
  bool connection_left_behind_ = false;
  LinkDescriptors::Slot slot_;
  const StopSource* stop_ = nullptr;
  std::string warnings_;
  Clock::time_point last_request_end_{};
};

}  // namespace smd::poll
