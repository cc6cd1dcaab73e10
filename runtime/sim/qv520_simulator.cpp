#include "sim/qv520_simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "base/errors.h"

namespace smd_runtime {
namespace {

// The QV520's blocks end at 0x0511; a table from 0x0000 to 0x05FF covers them
// with room for neighbouring reads, and grows when the image names more.
constexpr int kMinimumRegisterCount = 0x0600;
// Unicast addresses of a Modbus serial line.
constexpr int kFirstSlave = 1;
constexpr int kLastSlave = 247;
// Modbus TCP's "no particular unit" identifier, which a master may use for a
// device that is not behind a gateway.
constexpr int kTcpAnyUnit = 0xFF;
constexpr int kTcpBacklog = 4;
constexpr std::size_t kMaxTcpClients = 16;
// The line speed the master side is told about; a pty does not pace bytes.
constexpr int kLineBaud = 9600;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct ModbusFree {
  // The context never owns its socket here (modbus_free leaves it open).
  void operator()(modbus_t* ctx) const { modbus_free(ctx); }
};
using ModbusPtr = std::unique_ptr<modbus_t, ModbusFree>;

struct MappingFree {
  void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};
using MappingPtr = std::unique_ptr<modbus_mapping_t, MappingFree>;

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// One end of a pseudo-terminal line. The simulator keeps the slave side open
// too: otherwise the master side reads EIO whenever no master is attached.
struct PtyLine {
  UniqueFd master;
  UniqueFd slave;
  std::string device;
};

PtyLine open_pty_line() {
  PtyLine line;
  line.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (line.master.get() < 0) throw TransportError(os_error("cannot open a pseudo-terminal"));
  if (grantpt(line.master.get()) != 0 || unlockpt(line.master.get()) != 0) {
    throw TransportError(os_error("cannot unlock a pseudo-terminal"));
  }
  char name[128];
  if (ptsname_r(line.master.get(), name, sizeof name) != 0) {
    throw TransportError(os_error("cannot name the pseudo-terminal's device"));
  }
  line.device = name;
  line.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (line.slave.get() < 0) throw TransportError(os_error("cannot open " + line.device));
  // Echo or canonical line editing would hand a master's own request back to
  // it or hold bytes back until a newline; frames must pass unchanged.
  termios tios{};
  if (tcgetattr(line.slave.get(), &tios) != 0) {
    throw TransportError(os_error("cannot read the line settings of " + line.device));
  }
  cfmakeraw(&tios);
  if (tcsetattr(line.slave.get(), TCSANOW, &tios) != 0) {
    throw TransportError(os_error("cannot make " + line.device + " a raw line"));
  }
  return line;
}

// Points `link` at `target`, atomically, so a master never finds it missing.
void point_link(const std::string& link, const std::string& target) {
  struct stat status {};
  if (::lstat(link.c_str(), &status) == 0 && !S_ISLNK(status.st_mode)) {
    throw TransportError("pty link " + link +
                         ": exists and is not a symbolic link; remove it or name another path");
  }
  const std::string temporary = link + "." + std::to_string(::getpid()) + ".new";
  ::unlink(temporary.c_str());
  if (::symlink(target.c_str(), temporary.c_str()) != 0) {
    throw TransportError(os_error("pty link " + link + ": cannot create " + temporary));
  }
  if (::rename(temporary.c_str(), link.c_str()) != 0) {
    const std::string message = os_error("pty link " + link + ": cannot replace it");
    ::unlink(temporary.c_str());
    throw TransportError(message);
  }
}

std::string link_target(const std::string& link) {
  char target[256];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

ModbusPtr new_rtu_context(const std::string& device, int slave) {
  ModbusPtr ctx(modbus_new_rtu(device.c_str(), kLineBaud, 'N', 8, 1));
  if (!ctx) throw TransportError(os_error("cannot create a Modbus RTU context for " + device));
  modbus_set_slave(ctx.get(), slave);
  return ctx;
}

ModbusPtr new_tcp_context(const std::string& host, int port) {
  ModbusPtr ctx(modbus_new_tcp(host.c_str(), port));
  if (!ctx) {
    throw TransportError(
        os_error("cannot create a Modbus TCP context for " + host + ":" + std::to_string(port)));
  }
  return ctx;
}

// The dotted form of an IPv4 address of this machine that the user named.
std::string listen_address(const std::string& host) {
  const std::string address = host == "localhost" ? "127.0.0.1" : host;
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    throw ConfigError("simulator host \"" + host +
                      "\": expected an IPv4 address of this machine such as 127.0.0.1");
  }
  // libmodbus listens on every interface for an address starting with '0'.
  if ((ntohl(parsed.s_addr) >> 24) == 0 || parsed.s_addr == INADDR_BROADCAST) {
    throw ConfigError("simulator host \"" + host +
                      "\": would listen on every interface; name 127.0.0.1 or another "
                      "address of this machine");
  }
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &parsed, text, sizeof text);
  return text;
}

void check_slave(int slave) {
  if (slave < kFirstSlave || slave > kLastSlave) {
    throw ConfigError("simulator slave " + std::to_string(slave) + ": expected " +
                      std::to_string(kFirstSlave) + ".." + std::to_string(kLastSlave));
  }
}

void check_plan(const FaultPlan& plan) {
  const std::pair<const char*, double> probabilities[] = {{"no answer", plan.no_answer},
                                                          {"exception", plan.exception},
                                                          {"bad CRC", plan.bad_crc},
                                                          {"short answer", plan.short_answer}};
  for (const auto& [name, probability] : probabilities) {
    if (!(probability >= 0.0 && probability <= 1.0)) {
      std::ostringstream message;
      message << "simulator fault \"" << name << "\": probability " << probability
              << " is not in [0, 1]";
      throw ConfigError(message.str());
    }
  }
}

void write_all(int fd, bool socket, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = socket ? ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                             : ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the master went away; it will notice on its side
    done += static_cast<std::size_t>(n);
  }
}

enum class Fault { none, no_answer, exception, bad_crc, short_answer };

}  // namespace

struct QV520Simulator::Impl {
  enum class Transport { pty, tcp };

  Impl(RegisterImage image_in, int slave_in, Transport transport_in)
      : image(std::move(image_in)),
        slave(slave_in),
        transport(transport_in),
        register_count(std::max<int>(kMinimumRegisterCount, image.end_address())) {
    mapping.reset(modbus_mapping_new(0, 0, register_count, 0));
    if (!mapping) throw TransportError(os_error("cannot allocate the simulator's register table"));
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw TransportError(os_error("cannot create the simulator's wake-up pipe"));
    }
    wake_read.reset(pipe_fds[0]);
    wake_write.reset(pipe_fds[1]);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      throw TransportError(os_error("cannot create the simulator's capture socket pair"));
    }
    capture_in.reset(pair[0]);
    capture_out.reset(pair[1]);
    refresh_registers(0);
  }

  ~Impl() { stop(); }

  // --- set-up, before the thread runs -------------------------------------

  void open_pty(const std::string& link) {
    line = open_pty_line();
    link_path = link;
    if (!link_path.empty()) {
      point_link(link_path, line.device);
      link_made = true;
    }
    device = line.device;
    ctx = new_rtu_context(line.device, slave);
    capture_ctx = new_rtu_context(line.device, slave);
    modbus_set_socket(capture_ctx.get(), capture_in.get());
  }

  void open_tcp(const std::string& host, int port) {
    if (port < 0 || port > 65535) {
      throw ConfigError("simulator port " + std::to_string(port) + ": expected 0..65535");
    }
    const std::string address = listen_address(host);
    ctx = new_tcp_context(address, port);
    capture_ctx = new_tcp_context(address, port);
    modbus_set_socket(capture_ctx.get(), capture_in.get());
    listener.reset(modbus_tcp_listen(ctx.get(), kTcpBacklog));
    if (listener.get() < 0) {
      throw TransportError(
          os_error("simulator cannot listen on " + address + ":" + std::to_string(port)));
    }
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
      throw TransportError(os_error("simulator cannot read its own port on " + address));
    }
    tcp_port = ntohs(bound.sin_port);
  }

  void start() {
    serving = true;
    thread = std::thread([this] { serve(); });
  }

  // --- the serving thread --------------------------------------------------

  void serve() {
    std::vector<pollfd> fds;
    while (!stopping) {
      fds.clear();
      fds.push_back({wake_read.get(), POLLIN, 0});
      if (transport == Transport::pty) {
        fds.push_back({line.master.get(), POLLIN, 0});
      } else {
        fds.push_back({listener.get(), POLLIN, 0});
        for (const UniqueFd& client : clients) fds.push_back({client.get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        fail_serving(os_error("simulator cannot wait for requests"));
        return;
      }
      if (fds[0].revents != 0) {
        char drained[64];
        while (::read(wake_read.get(), drained, sizeof drained) > 0) {
        }
        if (stopping) break;
        handle_reopen();
        continue;
      }
      if (transport == Transport::pty) {
        if (fds[1].revents & POLLIN) {
          serve_request(line.master.get());
        } else if (fds[1].revents != 0) {
          // Cannot happen while the slave side is held open; stop rather than spin.
          fail_serving("simulator line " + line.device + " hung up");
          return;
        }
      } else {
        serve_tcp_events(fds);
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    serving = false;
    reopened.notify_all();
  }

  void serve_tcp_events(const std::vector<pollfd>& fds) {
    std::vector<bool> keep(clients.size(), true);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (fds[2 + i].revents != 0) keep[i] = serve_request(clients[i].get());
    }
    std::size_t next = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (keep[i]) clients[next++] = std::move(clients[i]);
    }
    clients.resize(next);
    if (fds[1].revents & POLLIN) {
      int listen_fd = listener.get();
      UniqueFd client(modbus_tcp_accept(ctx.get(), &listen_fd));
      if (client.get() >= 0 && clients.size() < kMaxTcpClients)
        clients.push_back(std::move(client));
    }
  }

  void fail_serving(const std::string& message) {
    std::cerr << message << "; the simulator stops serving" << std::endl;
    std::lock_guard<std::mutex> lock(mutex);
    serving = false;
    reopened.notify_all();
  }

  // Receives and answers one request on `fd`; false if a TCP connection
  // should be dropped.
  bool serve_request(int fd) {
    modbus_set_socket(ctx.get(), fd);
    std::uint8_t request[MODBUS_MAX_ADU_LENGTH];
    const int length = modbus_receive(ctx.get(), request);
    if (transport == Transport::tcp && length <= 0) return false;
    if (length == 0) {
      // A request for another slave. libmodbus would now take the next frame
      // as that slave's answer and skip it, but no other slave is on this
      // line: a fresh context reads the next frame as a request again.
      ctx = new_rtu_context(line.device, slave);
      return true;
    }
    if (length < 0) {
      // A broken frame (bad CRC, timed out half-way): drop what is left of it.
      modbus_flush(ctx.get());
      return true;
    }

    const int offset = modbus_get_header_length(ctx.get());
    const int unit = request[offset - 1];
    const int function = request[offset];
    if (transport == Transport::tcp && unit != slave && unit != kTcpAnyUnit) {
      // What a gateway answers when no device with that unit id responds.
      modbus_reply_exception(ctx.get(), request, MODBUS_EXCEPTION_GATEWAY_TARGET);
      return true;
    }
    if (transport == Transport::pty) {
      // Answers a departed master never read would reach the next master
      // first; drop them before answering. Only when some are waiting: an
      // unconditional flush of a pty now and then eats bytes still in flight.
      int waiting = 0;
      if (ioctl(line.slave.get(), TIOCINQ, &waiting) == 0 && waiting > 0) {
        tcflush(line.slave.get(), TCIFLUSH);
      }
      if (unit == MODBUS_BROADCAST_ADDRESS) {
        modbus_reply(ctx.get(), request, length, mapping.get());  // applies writes, answers nothing
        return true;
      }
    }

    const bool is_read = (function == MODBUS_FC_READ_HOLDING_REGISTERS ||
                          function == MODBUS_FC_READ_INPUT_REGISTERS) &&
                         length >= offset + 5;
    const int address = is_read ? (request[offset + 1] << 8) | request[offset + 2] : -1;
    const int quantity = is_read ? (request[offset + 3] << 8) | request[offset + 4] : 0;

    Fault fault;
    bool new_round = false;
    std::uint64_t round_now = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++counts.requests;
      if (is_read && address == image.round_start()) {
        ++counts.rounds;
        if (round_begun) {
          ++current_round;
          new_round = true;
        }
        round_begun = true;
      }
      round_now = current_round;
      fault = draw_fault();
    }
    if (new_round) refresh_registers(round_now);

    const bool socket = transport == Transport::tcp;
    switch (fault) {
      case Fault::none:
        modbus_reply(ctx.get(), request, length, mapping.get());
        break;
      case Fault::no_answer:
        break;
      case Fault::exception:
        modbus_reply_exception(ctx.get(), request, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
        break;
      case Fault::bad_crc: {
        std::vector<std::uint8_t> frame = captured_reply(request, length);
        if (frame.empty()) break;
        // RTU: the last byte is the CRC's high byte. TCP carries no checksum;
        // a wrong transaction id is the integrity fault a TCP master checks.
        if (socket) {
          frame[0] ^= 0xFF;
        } else {
          frame.back() ^= 0xFF;
        }
        write_all(fd, socket, frame);
        break;
      }
      case Fault::short_answer:
        if (is_read && quantity >= 2) {
          // The answer to the same read of half as many registers: framed and
          // checksummed by libmodbus, but shorter than the master asked for.
          std::uint8_t shortened[MODBUS_MAX_ADU_LENGTH];
          std::memcpy(shortened, request, static_cast<std::size_t>(length));
          const int fewer = quantity / 2;
          shortened[offset + 3] = static_cast<std::uint8_t>(fewer >> 8);
          shortened[offset + 4] = static_cast<std::uint8_t>(fewer & 0xFF);
          modbus_reply(ctx.get(), shortened, length, mapping.get());
        } else {
          // Nothing to shorten: the frame stops three bytes early instead.
          std::vector<std::uint8_t> frame = captured_reply(request, length);
          if (frame.size() <= 3) break;
          frame.resize(frame.size() - 3);
          write_all(fd, socket, frame);
        }
        break;
    }
    return true;
  }

  // The exact frame libmodbus answers `request` with, written by a second
  // context into a socket pair and read back so it can be altered.
  std::vector<std::uint8_t> captured_reply(const std::uint8_t* request, int length) {
    if (modbus_reply(capture_ctx.get(), request, length, mapping.get()) <= 0) return {};
    std::uint8_t frame[MODBUS_MAX_ADU_LENGTH];
    const ssize_t n = ::recv(capture_out.get(), frame, sizeof frame, MSG_DONTWAIT);
    if (n <= 0) return {};
    return std::vector<std::uint8_t>(frame, frame + n);
  }

  // Called with `mutex` held.
  Fault draw_fault() {
    // One draw per kind on every request, so a seed gives the same sequence
    // of faults whatever the probabilities are.
    const auto draw = [this] { return static_cast<double>(prng() >> 11) * 0x1.0p-53; };
    const double no_answer = draw(), exception = draw(), bad_crc = draw(), short_answer = draw();
    if (no_answer < plan.no_answer) {
      ++counts.no_answer;
      return Fault::no_answer;
    }
    if (exception < plan.exception) {
      ++counts.exception;
      return Fault::exception;
    }
    if (bad_crc < plan.bad_crc) {
      ++counts.bad_crc;
      return Fault::bad_crc;
    }
    if (short_answer < plan.short_answer) {
      ++counts.short_answer;
      return Fault::short_answer;
    }
    // Counted before the answer goes out, so a master that has its answer
    // finds it in the statistics.
    ++counts.answered;
    return Fault::none;
  }

  void refresh_registers(std::uint64_t round) {
    for (int address = 0; address < register_count; ++address) {
      mapping->tab_registers[address] = image.value(static_cast<std::uint16_t>(address), round);
    }
  }

  void handle_reopen() {
    std::uint64_t wanted;
    {
      std::lock_guard<std::mutex> lock(mutex);
      wanted = reopen_requested;
    }
    if (wanted == reopen_done) return;
    std::string error;
    if (transport == Transport::tcp) {
      clients.clear();
    } else {
      try {
        // The new line is opened before the old one closes, so it gets another device.
        PtyLine fresh = open_pty_line();
        if (!link_path.empty()) point_link(link_path, fresh.device);
        ctx = new_rtu_context(fresh.device, slave);
        line = std::move(fresh);
      } catch (const TransportError& e) {
        error = e.what();
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    device = line.device;
    reopen_error = error;
    reopen_done = wanted;
    reopened.notify_all();
  }

  // --- calls from other threads ---------------------------------------------

  void wake() {
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t n = ::write(wake_write.get(), &byte, 1);
  }

  void reopen_link() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!serving) return;
    const std::uint64_t ticket = ++reopen_requested;
    wake();
    reopened.wait(lock, [&] { return reopen_done >= ticket || !serving; });
    if (reopen_done >= ticket && !reopen_error.empty()) throw TransportError(reopen_error);
  }

  void stop() {
    std::lock_guard<std::mutex> stop_lock(stop_mutex);
    stopping = true;
    wake();
    if (thread.joinable()) thread.join();
    clients.clear();
    listener.reset();
    line = PtyLine();
    if (link_made && link_target(link_path) == device) ::unlink(link_path.c_str());
    link_made = false;
  }

  const RegisterImage image;
  const int slave;
  const Transport transport;
  const int register_count;

  // Used by the serving thread only, once it runs.
  ModbusPtr ctx;          // answers requests on the line or connection
  ModbusPtr capture_ctx;  // produces answers into the capture pair
  UniqueFd capture_in, capture_out;
  MappingPtr mapping;
  UniqueFd wake_read, wake_write;
  PtyLine line;
  std::string link_path;
  bool link_made = false;
  UniqueFd listener;
  std::vector<UniqueFd> clients;
  int tcp_port = 0;

  mutable std::mutex mutex;  // guards what follows
  FaultPlan plan;
  std::mt19937_64 prng{1};
  SimulatorStats counts;
  std::uint64_t current_round = 0;
  bool round_begun = false;
  std::string device;
  bool serving = false;
  std::uint64_t reopen_requested = 0, reopen_done = 0;
  std::string reopen_error;
  std::condition_variable reopened;

  std::mutex stop_mutex;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

QV520Simulator::QV520Simulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

QV520Simulator::~QV520Simulator() { stop(); }

std::unique_ptr<QV520Simulator> QV520Simulator::serve_pty(RegisterImage image, int slave,
                                                          const std::string& link_path) {
  check_slave(slave);
  auto impl = std::make_unique<Impl>(std::move(image), slave, Impl::Transport::pty);
  impl->open_pty(link_path);
  impl->start();
  return std::unique_ptr<QV520Simulator>(new QV520Simulator(std::move(impl)));
}

std::unique_ptr<QV520Simulator> QV520Simulator::serve_tcp(RegisterImage image, int slave,
                                                          const std::string& host, int port) {
  check_slave(slave);
  auto impl = std::make_unique<Impl>(std::move(image), slave, Impl::Transport::tcp);
  impl->open_tcp(host, port);
  impl->start();
  return std::unique_ptr<QV520Simulator>(new QV520Simulator(std::move(impl)));
}

std::string QV520Simulator::device_path() const {
  if (impl_->transport == Impl::Transport::tcp) return "";
  if (!impl_->link_path.empty()) return impl_->link_path;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->device;
}

int QV520Simulator::tcp_port() const { return impl_->tcp_port; }

void QV520Simulator::set_faults(const FaultPlan& plan) {
  check_plan(plan);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->plan = plan;
  impl_->prng.seed(plan.seed);
}

void QV520Simulator::reopen_link() { impl_->reopen_link(); }

SimulatorStats QV520Simulator::stats() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->counts;
}

std::uint64_t QV520Simulator::round() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->current_round;
}

void QV520Simulator::stop() { impl_->stop(); }

}  // namespace smd_runtime
