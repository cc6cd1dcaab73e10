#include "sim/qv520_simulator.h"

#include <poll.h>

#include <cerrno>
#include <condition_variable>
#include <string>
#include <thread>

#include "base/annotated_mutex.h"
#include "base/errors.h"
#include "base/log.h"
#include "sim/pty_transport.h"
#include "sim/rtu_over_tcp_transport.h"
#include "sim/sim_transport.h"
#include "sim/tcp_transport.h"

namespace smd::sim {

// The serving thread: waits on the stop, the wake-up pipe and the
// transport's descriptors, hands the transport what arrived, and carries
// out the reopen and stop requests of other threads.
struct QV520Simulator::Impl {
  Impl(std::vector<SimulatedSlave> given, Framing framing)
      : slaves(std::move(given), framing), wake(stopping) {}
  ~Impl() { stop(); }

  void start(std::unique_ptr<SimTransport> opened) {
    transport = std::move(opened);
    port = transport->port();
    {
      const MutexLock lock(mutex);
      device = transport->device();
      serving = true;
    }
    thread = std::thread([this] { serve(); });
  }

  void serve() {
    std::vector<pollfd> fds;
    while (!stopping.stop_requested()) {
      fds.clear();
      fds.push_back({stopping.fd(), POLLIN, 0});
      fds.push_back({wake.fd(), POLLIN, 0});
      transport->watch(fds);
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        fail_serving(os_error("simulator cannot wait for requests"));
        return;
      }
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) {
        wake.drain();
        handle_reopen();
        continue;
      }
      try {
        transport->serve(fds.data() + 2, slaves, wake);
      } catch (const TransportError& e) {
        fail_serving(e.what());
        return;
      }
    }
    MutexLock lock(mutex);
    serving = false;
    reopened.notify_all();
  }

  void fail_serving(const std::string& message) {
    log(LogLevel::error, message + "; the simulator stops serving");
    MutexLock lock(mutex);
    serving = false;
    reopened.notify_all();
  }

  void handle_reopen() {
    std::uint64_t wanted;
    {
      MutexLock lock(mutex);
      wanted = reopen_requested;
      if (wanted == reopen_done) return;
    }
    std::string error;
    try {
      transport->reopen();
    } catch (const TransportError& e) {
      error = e.what();
    }
    MutexLock lock(mutex);
    device = transport->device();
    reopen_error = error;
    reopen_done = wanted;
    reopened.notify_all();
  }

  void reopen_link() {
    MutexLock lock(mutex);
    if (!serving) return;
    const std::uint64_t ticket = ++reopen_requested;
    wake.poke();
    lock.wait(reopened, [&]() REQUIRES(mutex) { return reopen_done >= ticket || !serving; });
    if (reopen_done >= ticket && !reopen_error.empty()) throw TransportError(reopen_error);
  }

  void stop() {
    MutexLock stop_lock(stop_mutex);
    stopping.request_stop();
    if (thread.joinable()) thread.join();
    transport.reset();  // closes the line or connections; removes the pty link
  }

  SlaveSet slaves;
  // Declared before the wake-up, whose constructor takes it: members are initialised in
  // declaration order.
  StopSource stopping;
  WakeUp wake;
  std::unique_ptr<SimTransport> transport;  // the serving thread's, once it runs
  int port = 0;

  mutable Mutex mutex;
  std::string device GUARDED_BY(mutex);
  bool serving GUARDED_BY(mutex) = false;
  std::uint64_t reopen_requested GUARDED_BY(mutex) = 0;
  std::uint64_t reopen_done GUARDED_BY(mutex) = 0;
  std::string reopen_error GUARDED_BY(mutex);
  std::condition_variable reopened;

  Mutex stop_mutex;
  std::thread thread;
};

QV520Simulator::QV520Simulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

QV520Simulator::~QV520Simulator() { stop(); }

std::unique_ptr<QV520Simulator> QV520Simulator::serve_pty(std::vector<SimulatedSlave> slaves,
                                                          const std::string& link_path) {
  auto impl = std::make_unique<Impl>(std::move(slaves), Framing::rtu);
  impl->start(open_pty_transport(link_path));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<QV520Simulator>(new QV520Simulator(std::move(impl)));
}

std::unique_ptr<QV520Simulator> QV520Simulator::serve_pty(RegisterImage image, int slave,
                                                          const std::string& link_path) {
  std::vector<SimulatedSlave> one;
  one.push_back({slave, std::move(image)});
  return serve_pty(std::move(one), link_path);
}

std::unique_ptr<QV520Simulator> QV520Simulator::serve_tcp(std::vector<SimulatedSlave> slaves,
                                                          const std::string& host, int port) {
  auto impl = std::make_unique<Impl>(std::move(slaves), Framing::tcp);
  impl->start(open_tcp_transport(host, port));
  return std::unique_ptr<QV520Simulator>(new QV520Simulator(std::move(impl)));
}

std::unique_ptr<QV520Simulator> QV520Simulator::serve_tcp(RegisterImage image, int slave,
                                                          const std::string& host, int port) {
  std::vector<SimulatedSlave> one;
  one.push_back({slave, std::move(image)});
  return serve_tcp(std::move(one), host, port);
}

std::unique_ptr<QV520Simulator> QV520Simulator::serve_rtu_over_tcp(
    std::vector<SimulatedSlave> slaves, const std::string& host, int port) {
  // The framing follows the frames and not the carrier: RTU here, although the bytes travel over
  // TCP.
  auto impl = std::make_unique<Impl>(std::move(slaves), Framing::rtu);
  impl->start(open_rtu_over_tcp_transport(host, port));
  return std::unique_ptr<QV520Simulator>(new QV520Simulator(std::move(impl)));
}

std::string QV520Simulator::device_path() const {
  MutexLock lock(impl_->mutex);
  return impl_->device;
}

int QV520Simulator::tcp_port() const { return impl_->port; }

std::vector<int> QV520Simulator::slaves() const { return impl_->slaves.slave_ids(); }

void QV520Simulator::set_faults(const FaultPlan& plan) { impl_->slaves.set_faults(plan); }

void QV520Simulator::reopen_link() { impl_->reopen_link(); }

SimulatorStats QV520Simulator::stats() const { return impl_->slaves.stats(); }

SimulatorStats QV520Simulator::stats(int slave) const { return impl_->slaves.stats(slave); }

std::uint64_t QV520Simulator::round() const {
  return impl_->slaves.round(impl_->slaves.first_slave());
}

std::uint64_t QV520Simulator::round(int slave) const { return impl_->slaves.round(slave); }

void QV520Simulator::stop() { impl_->stop(); }

}  // namespace smd::sim
