#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/stop_source.h"
#include "poll/poll_namespace.h"

// libmodbus's own name for its context, declared here so the header need
// not include modbus.h.
typedef struct _modbus modbus_t;  // NOLINT(bugprone-reserved-identifier)

// One kind of Modbus line under a ModbusLink: how it is opened and closed,
// how it is put back in step, and what that costs a request. The link's
// retry loop and request bound are written once against this, as
// libmodbus writes its request code once against its backends.
namespace smd::poll {

struct ModbusContextDeleter {
  void operator()(modbus_t* context) const;
};
using ModbusContext = std::unique_ptr<modbus_t, ModbusContextDeleter>;

// The two register tables a read can ask for: holding registers (function
// 0x03) and input registers (0x04).
enum class RegisterTable { holding, input };

class LinkTransport {
 public:
  // How a line that is out of step with the requests is put back in step.
  enum class Resync {
    quiet_line,  // wait until no byte has come for a while, dropping what comes
    reconnect,   // drop the connection and open a new one
  };

  // A serial line counts as back in step after this long without a byte
  // (at most half the request's timeout).
  static constexpr std::chrono::milliseconds kQuietLine{100};

  explicit LinkTransport(ModbusContext context) : context_(std::move(context)) {}
  virtual ~LinkTransport() = default;
  LinkTransport(const LinkTransport&) = delete;
  LinkTransport& operator=(const LinkTransport&) = delete;

  modbus_t* context() const { return context_.get(); }

  // Opens the line or connection within `timeout`: its descriptor, at any
  // number (the link moves it below FD_SETSIZE before libmodbus sees it),
  // or -1 with errno (ECANCELED when stopped). TransportError for a cause
  // no retry mends.
  virtual int open(std::chrono::milliseconds timeout, const StopSource* stop) = 0;
  // A serial line is taken exclusively unless it is to be shared with the
  // process that holds it (`check --poll-busy-lines`); sockets ignore it.
  virtual void share_line(bool shared) { (void)shared; }
  // Runs once libmodbus has the descriptor: line features; the warnings
  // for those the line does not support, "" if none.
  virtual std::string settle() { return {}; }
  // Closes the line, now at `descriptor` (moved off its reserved number).
  virtual void close(int descriptor) = 0;
  // What an open failure's message ends with: what to check.
  virtual const char* open_hint() const = 0;

  // Whether the link holds one line for the whole run (a serial port), or
  // may connect and close again as it likes (a socket).
  virtual bool serial_line() const = 0;
  virtual Resync resync() const = 0;
  // The quiet-line wait a request's bound allows per attempt.
  virtual std::chrono::milliseconds quiet_allowance(std::chrono::milliseconds timeout) const = 0;
  // A reply with a broken checksum: on a byte stream without framing of
  // its own it may be part of a late reply, so the line is out of step.
  virtual bool crc_error_means_out_of_step() const = 0;
  // Drops whatever is waiting to be read on the line at `descriptor`; false
  // with errno when the line turned out closed or failed.
  virtual bool drain(int descriptor) = 0;
  // Whether what arrived while no request was outstanding is dropped
  // before each request: on a stream without transaction ids, a reply sent
  // twice would otherwise answer the next request of the same size.
  virtual bool drain_before_request() const { return false; }
  // Whether a single timeout is put back in step by dropping the late
  // answer (flush_late_answer) instead of by `resync()`: on a connection
  // whose replies carry a transaction id, a late answer that has come is
  // whole, and once dropped the connection is in step again.
  virtual bool flushes_a_single_timeout() const { return false; }
  // Drops what has come on the line at `descriptor` since the request:
  // the bytes dropped, or -1 with errno when the line turned out closed or
  // failed.
  virtual long flush_late_answer(int descriptor) {
    (void)descriptor;
    errno = ENOTSUP;
    return -1;
  }
  // After a read that got no answer to any attempt, the next one is put in
  // step by reconnecting (a peer gone half-open answers no request on the
  // connection again).
  virtual bool reopen_after_unanswered_read() const { return false; }

  // One exchange of any function: `request` makes it on the context as
  // libmodbus's own calls do (their result, or -1 with errno).
  virtual int exchange(const std::function<int(modbus_t*)>& request) { return request(context()); }

 private:
  ModbusContext context_;
};

}  // namespace smd::poll
