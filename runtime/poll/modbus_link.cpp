#include "poll/modbus_link.h"

#include <modbus/modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/errors.h"

namespace smd_runtime {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An exception code is one byte: libmodbus reports code N as
// MODBUS_ENOBASE + N and names only the codes the protocol defines.
constexpr int kModbusErrnoEnd = MODBUS_ENOBASE + 256;

bool is_modbus_errno(int error) { return error >= MODBUS_ENOBASE && error < kModbusErrnoEnd; }

// A reply that is not the answer to this request: another transaction's,
// another slave's, or one of the wrong function or length. The line is out
// of step with the requests.
bool is_stale_reply(int error) { return error == EMBBADDATA || error == EMBBADSLAVE; }

// Errors of the line itself (not of a Modbus exchange): the port went away
// or the peer closed the connection.
bool is_line_failure(int error) { return error != ETIMEDOUT && !is_modbus_errno(error); }

int milliseconds_until(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::max<long long>(0, left));
}

void set_response_timeout(modbus_t* context, milliseconds timeout) {
  const auto ms = std::max<long long>(1, timeout.count());
  modbus_set_response_timeout(context, static_cast<std::uint32_t>(ms / 1000),
                              static_cast<std::uint32_t>((ms % 1000) * 1000));
}

}  // namespace

void ModbusContextDeleter::operator()(modbus_t* context) const {
  modbus_close(context);
  modbus_free(context);
}

std::string modbus_error_text(int error) {
  const std::string text = modbus_strerror(error);
  if (is_modbus_errno(error) && text.rfind("Unknown error", 0) == 0) {
    return "Modbus exception code " + std::to_string(error - MODBUS_ENOBASE);
  }
  return text;
}

bool is_retryable_modbus_error(int error) {
  return error == ETIMEDOUT || error == EMBBADCRC || is_stale_reply(error);
}

FailureCause failure_cause_of(int error) {
  if (error == ETIMEDOUT) return FailureCause::timeout;
  if (error == EMBBADCRC) return FailureCause::crc;
  if ((error >= EMBXILFUN && error <= EMBXGTAR) || error == EMBBADEXC || error == EMBUNKEXC) {
    return FailureCause::exception;
  }
  if (error == EMBBADDATA || error == EMBMDATA || error == EMBBADSLAVE) {
    return FailureCause::short_answer;
  }
  return FailureCause::line;
}

ModbusLink::ModbusLink(ModbusContext context, std::string where, bool serial, bool rs485,
                       RtsMode rts, int pause_after_connect_ms, std::string host, int port)
    : context_(std::move(context)),
      where_(std::move(where)),
      serial_(serial),
      rs485_(rs485),
      rts_(rts),
      pause_after_connect_ms_(pause_after_connect_ms),
      host_(std::move(host)),
      port_(port) {
  // The whole reply must arrive within the response timeout: with a byte
  // timeout, a peer sending one byte at a time would hold a request for as
  // long as it likes.
  modbus_set_byte_timeout(context_.get(), 0, 0);
}

ModbusLink::~ModbusLink() { close(); }

std::unique_ptr<ModbusLink> ModbusLink::rtu(const SerialLine& line, int pause_after_connect_ms) {
  const std::string where = "serial port " + line.port;
  ModbusContext context(
      modbus_new_rtu(line.port.c_str(), line.baud, line.parity, line.data_bits, line.stop_bits));
  if (!context) {
    throw TransportError(where + ": line settings refused (" + std::to_string(line.baud) + " " +
                         line.parity + " " + std::to_string(line.data_bits) + " " +
                         std::to_string(line.stop_bits) + "): " + modbus_strerror(errno));
  }
  return std::unique_ptr<ModbusLink>(new ModbusLink(std::move(context), where, true, line.rs485,
                                                    line.rts, pause_after_connect_ms, "", 0));
}

std::unique_ptr<ModbusLink> ModbusLink::tcp(const std::string& host, int port,
                                            int pause_after_connect_ms) {
  const std::string where = "TCP " + host + ":" + std::to_string(port);
  ModbusContext context(modbus_new_tcp_pi(host.c_str(), std::to_string(port).c_str()));
  if (!context) throw TransportError(where + ": " + modbus_strerror(errno));
  return std::unique_ptr<ModbusLink>(new ModbusLink(
      std::move(context), where, false, false, RtsMode::none, pause_after_connect_ms, host, port));
}

void ModbusLink::set_frame_trace(bool on) { modbus_set_debug(context_.get(), on ? TRUE : FALSE); }

bool ModbusLink::sleep_until(Clock::time_point until) const {
  if (stop_ == nullptr) {
    std::this_thread::sleep_until(until);
    return true;
  }
  return stop_->wait_until(until);
}

// poll() on `fd` and the stop's descriptor; 0 also when stopped.
int ModbusLink::poll_or_stop(pollfd& watched, int timeout_ms) const {
  pollfd fds[2] = {watched, {stop_ != nullptr ? stop_->fd() : -1, POLLIN, 0}};
  const int rc = ::poll(fds, 2, timeout_ms);
  watched.revents = fds[0].revents;
  if (rc < 0) return rc;
  return watched.revents != 0 ? 1 : 0;
}

// libmodbus connects with a select() on the new socket, which may be
// numbered above FD_SETSIZE; the connection is made here with poll() and
// handed to libmodbus once it sits on a reserved low number. Resolving the
// name here also tells a name that does not resolve from a refused
// connection (libmodbus reports both as ECONNREFUSED).
int ModbusLink::open_tcp_socket(int timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &found);
  if (resolved != 0) {
    throw TransportError(where_ + ": cannot open: host name " + host_ + " does not resolve: " +
                         gai_strerror(resolved) + " (check the \"host\" setting)");
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
  const auto deadline = Clock::now() + milliseconds(timeout_ms);
  int error = ECONNREFUSED;
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    const int s =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      error = errno;
      continue;
    }
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      do {
        rc = poll_or_stop(p, milliseconds_until(deadline));
      } while ((rc == 0 || (rc < 0 && errno == EINTR)) && Clock::now() < deadline &&
               !stop_requested());
      if (rc > 0) {
        socklen_t length = sizeof error;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
        rc = error == 0 ? 0 : -1;
      } else {
        error = rc == 0 ? ETIMEDOUT : errno;
        rc = -1;
      }
    } else if (rc != 0) {
      error = errno;
    }
    if (rc == 0) return s;
    ::close(s);
    if (stop_requested()) break;
  }
  errno = error;
  return -1;
}

void ModbusLink::connect(int timeout_ms) {
  if (connected_) return;
  slot_ = LinkDescriptors::acquire(stop_);
  if (!slot_.held()) {
    if (stop_requested()) return;
    errno = EMFILE;
    throw TransportError(where_ + ": cannot open: no descriptor below " +
                         std::to_string(LinkDescriptors::kSelectLimit) +
                         " is free for the line (libmodbus waits with select())");
  }
  modbus_t* context = context_.get();
  int opened = -1;
  if (serial_) {
    if (modbus_connect(context) == 0) opened = modbus_get_socket(context);
  } else {
    opened = open_tcp_socket(timeout_ms);
  }
  if (opened < 0 || slot_.take(opened) < 0) {
    const int error = errno;
    if (serial_) {
      modbus_close(context);
    } else if (opened >= 0) {
      ::close(opened);
    }
    slot_.release();
    if (stop_requested()) return;
    errno = error;
    throw TransportError(where_ + ": cannot open: " + modbus_strerror(error) +
                         (serial_ ? " (check the adapter and the \"port\" path)"
                                  : " (check that the device listens there)"));
  }
  modbus_set_socket(context, slot_.number());
  connected_ = true;
  opens_.fetch_add(1, std::memory_order_relaxed);
  out_of_step_ = false;
  settle_after_connect();
}

void ModbusLink::settle_after_connect() {
  modbus_t* context = context_.get();
  warnings_.clear();
  if (serial_ && rs485_ && modbus_rtu_set_serial_mode(context, MODBUS_RTU_RS485) == -1) {
    warnings_ += where_ +
                 ": RS-485 mode not supported by the port: " + std::string(modbus_strerror(errno)) +
                 "; going on in the port's own mode";
  }
  if (serial_ && rts_ != RtsMode::none) {
    const int mode = rts_ == RtsMode::up ? MODBUS_RTU_RTS_UP : MODBUS_RTU_RTS_DOWN;
    if (modbus_rtu_set_rts(context, mode) == -1) {
      if (!warnings_.empty()) warnings_ += "; ";
      warnings_ += where_ + ": RTS control not supported: " + std::string(modbus_strerror(errno)) +
                   "; going on without it";
    }
  }
  if (pause_after_connect_ms_ > 0) {
    sleep_until(Clock::now() + milliseconds(pause_after_connect_ms_));
  }
  last_request_end_ = Clock::now();
}

std::uint64_t ModbusLink::reopenings() const {
  const std::uint64_t opens = opens_.load(std::memory_order_relaxed);
  return opens > 0 ? opens - 1 : 0;
}

// libmodbus closes the line (restoring a serial port's settings) on a
// number of its own, so the slot's number goes straight back to the pool.
void ModbusLink::close() {
  if (!connected_ && !slot_.held()) return;
  modbus_t* context = context_.get();
  if (slot_.held()) {
    const int moved = slot_.vacate();
    modbus_set_socket(context, moved);
    if (moved >= 0) modbus_close(context);
    modbus_set_socket(context, -1);
    slot_.release();
  }
  connected_ = false;
}

bool ModbusLink::wait_for_quiet_line(milliseconds quiet, Clock::time_point deadline) {
  modbus_t* context = context_.get();
  const int fd = modbus_get_socket(context);
  modbus_flush(context);
  auto quiet_since = Clock::now();
  while (!stop_requested()) {
    const auto now = Clock::now();
    if (now - quiet_since >= quiet) return true;
    if (now >= deadline) return true;  // a line that never goes quiet: try anyway
    pollfd p{fd, POLLIN, 0};
    const auto left = std::min<Clock::duration>(quiet - (now - quiet_since), deadline - now);
    const int rc = poll_or_stop(p, static_cast<int>(std::max<long long>(
                                       1, std::chrono::duration_cast<milliseconds>(left).count())));
    if (rc > 0) {
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0) {
        errno = EIO;
        return false;
      }
      modbus_flush(context);
      quiet_since = Clock::now();
    } else if (rc < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool ModbusLink::resynchronise(milliseconds quiet, Clock::time_point deadline) {
  out_of_step_ = false;
  if (serial_) return wait_for_quiet_line(quiet, deadline);
  close();
  try {
    connect(std::max(1, milliseconds_until(deadline)));
  } catch (const TransportError&) {
    return false;  // errno from connect()
  }
  if (!connected_) {
    errno = ECANCELED;
    return false;
  }
  return true;
}

milliseconds ModbusLink::request_bound(const RequestPolicy& policy) const {
  const milliseconds timeout(std::max(1, policy.timeout_ms));
  const int attempts = std::max(0, policy.retries) + 1;
  const milliseconds resync = serial_ ? std::min(kQuietLine, timeout / 2) : milliseconds(0);
  return (timeout + resync) * attempts + kRequestMargin;
}

ReadResult ModbusLink::read_holding_registers(const RequestPolicy& policy, int start, int count,
                                              std::uint16_t* registers) {
  ReadResult result;
  if (!connected_) {
    result.error = ENOTCONN;
    return result;
  }
  modbus_t* context = context_.get();
  modbus_set_slave(context, policy.slave);
  const milliseconds timeout(std::max(1, policy.timeout_ms));
  const int attempts = std::max(0, policy.retries) + 1;
  const milliseconds quiet = std::min(kQuietLine, timeout / 2);
  const auto deadline = Clock::now() + request_bound(policy);
  bool stale_reply_forgiven = false;

  for (int attempt = 0; attempt < attempts;) {
    if (stop_requested()) {
      result.stopped = true;
      if (result.error == 0) result.error = ECANCELED;
      break;
    }
    if (out_of_step_) {
      ++result.resyncs;
      if (!resynchronise(quiet, deadline)) {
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
    if (left < milliseconds(1)) {
      result.error = ETIMEDOUT;
      break;
    }
    set_response_timeout(context, std::min(timeout, left));
    ++attempt;
    ++result.attempts;
    const int rc = modbus_read_registers(context, start, count, registers);
    const int error = rc == -1 ? errno : 0;
    last_request_end_ = Clock::now();
    if (rc >= 0) {
      result.count = rc;
      result.error = 0;
      return result;
    }
    result.error = error;
    if (error == ETIMEDOUT) {
      ++result.timeouts;
      out_of_step_ = true;
      continue;
    }
    if (error == EMBBADCRC) {
      out_of_step_ = serial_;
      continue;
    }
    if (is_stale_reply(error)) {
      out_of_step_ = true;
      // Most likely the answer to an earlier request that arrived late or
      // twice: this request was not answered yet.
      if (!stale_reply_forgiven) {
        stale_reply_forgiven = true;
        --attempt;
      }
      continue;
    }
    if (is_line_failure(error)) close();
    break;
  }
  return result;
}

}  // namespace smd_runtime
