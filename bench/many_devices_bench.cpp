// Thousands of TCP devices, each on an endpoint of its own on 127.0.0.1,
// polled at a 10 s interval by `smd-host run` as a child process, against a
// bare libmodbus poller (one thread and one context per device, the same
// three reads a round, connections limited as the host limits them) in a
// child process of its own. A third process plays every slave: one thread,
// epoll, one listening port per device. Figures: devices, threads, resident
// memory at its peak, per device and as a ratio to the bare poller's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/runtime_buses.h"
#include "poll/link_descriptors.h"
#include "sim/register_image.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both pollers take their schedule from these values. The bare poller starts its rounds at 0, 10
// and 20 s, so a run of it lasts at least 20 s.
constexpr int kIntervalMs = 10000;
constexpr int kRounds = 3;
// Keep this a multiple of 1000: the bare poller passes on whole seconds only, while the host's
// configuration gets the milliseconds.
constexpr int kTimeoutMs = 2000;
// The bare poller's connections at once: the host's descriptor slots.
constexpr int kBareConnections = 900;

// One listening port per device, served by a child process.
class FakeSlaves {
 public:
  // The ports are bound and listening before the fork, so the parent knows every port number and a
  // client may connect before the child first runs; the kernel queues it.
  explicit FakeSlaves(int count) {
    std::vector<int> listeners;
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      // The port was left at 0, so bind takes any free one and getsockname reads back which.
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
          ::listen(fd, 64) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1 (" + std::to_string(i) +
                                 " ports so far; raise the open-file limit?)");
      }
      listeners.push_back(fd);
      ports_.push_back(ntohs(address.sin_port));
    }
    const smd::sim::RegisterImage image = bench::qv520_register_image();
    // The table covers all 65536 addresses, so any 16-bit index is valid. Addresses past the
    // image's end read as 0, and every device answers the same values in every round.
    std::vector<std::uint16_t> registers(0x10000);
    for (std::uint32_t a = 0; a < 0x10000; ++a) {
      registers[a] = a < image.end_address() ? image.value(static_cast<std::uint16_t>(a), 0) : 0;
    }
    pid_ = fork();
    if (pid_ == 0) {
      serve(listeners, registers);
      _exit(0);
    }
    // The child's copies keep the ports open. Dropping these frees one descriptor per device here
    // and keeps the pollers forked later from inheriting them.
    for (int fd : listeners) ::close(fd);
  }
  // The serving loop has no way out, so the child is killed; waitpid then reaps it so that no
  // zombie is left.
  ~FakeSlaves() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  const std::vector<int>& ports() const { return ports_; }

 private:
  // Runs in the child for as long as it lives. The epoll set is level-triggered: one accept or one
  // recv per event is enough, because whatever is left over is reported again by the next
  // epoll_wait.
  static void serve(const std::vector<int>& listeners,
                    const std::vector<std::uint16_t>& registers) {
    const int poller = epoll_create1(0);
    // Tells listeners from connections by descriptor number. That holds because listeners stay
    // open here, so no connection can be given one of their numbers.
    std::map<int, bool> is_listener;
    for (int fd : listeners) {
      epoll_event e{EPOLLIN, {}};
      e.data.fd = fd;
      epoll_ctl(poller, EPOLL_CTL_ADD, fd, &e);
      is_listener[fd] = true;
    }
    std::map<int, std::string> pending;
    epoll_event events[256];
    while (true) {
      const int n = epoll_wait(poller, events, 256, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (is_listener.count(fd) != 0) {
          const int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (connection < 0) continue;
          epoll_event e{EPOLLIN, {}};
          e.data.fd = connection;
          epoll_ctl(poller, EPOLL_CTL_ADD, connection, &e);
          continue;
        }
        char buffer[512];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          // The kernel gives the number to a later connection, whose first request would otherwise
          // be appended to this one's leftover bytes.
          pending.erase(fd);
          close(fd);  // also leaves the epoll set
          continue;
        }
        std::string& in = pending[fd];
        in.append(buffer, static_cast<std::size_t>(got));
        // TCP may split or join requests, so bytes gather until 12 are there, and several requests
        // in one chunk are answered in turn. The function code is not looked at: clients must send
        // nothing but these 12-byte reads.
        while (in.size() >= 12) {  // MBAP header and a read-holding-registers PDU
          const auto* q = reinterpret_cast<const unsigned char*>(in.data());
          const int address = q[8] << 8 | q[9];
          // With at most 125 registers the byte count is at most 250 and the length field at most
          // 253, so each fits one byte and the length's high byte can stay 0.
          const int count = std::min(q[10] << 8 | q[11], 125);
          // Transaction and unit identifiers are echoed so that the client can match the reply.
          // For 2 registers the length field is 3 + 2 * 2 = 7 (unit, function, byte count, data)
          // and the whole reply is 13 bytes.
          std::string reply = {static_cast<char>(q[0]),
                               static_cast<char>(q[1]),
                               0,
                               0,
                               0,
                               static_cast<char>(3 + 2 * count),
                               static_cast<char>(q[6]),
                               3,
                               static_cast<char>(2 * count)};
          for (int r = 0; r < count; ++r) {
            const std::uint16_t v = registers[static_cast<std::size_t>((address + r) & 0xFFFF)];
            reply += static_cast<char>(v >> 8);
            reply += static_cast<char>(v & 0xFF);
          }
          // Without MSG_NOSIGNAL, a client that has already closed would raise SIGPIPE and end the
          // process that plays every device.
          send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          // Must come last: q points into this string.
          in.erase(0, 12);
        }
      }
    }
  }

  std::vector<int> ports_;
  pid_t pid_ = -1;
};

struct Peak {
  double rss_mib = 0;
  int threads = 0;
};

// Peak resident memory and threads of a child, sampled until it exits.
int watch(pid_t pid, Peak& peak) {
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  while (true) {
    int raw = 0;
    // WNOHANG gives 0 while the child runs. Its pid comes back once, and that call also reaps it.
    // A child ended by a signal counts as -1.
    if (waitpid(pid, &raw, WNOHANG) == pid) return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream status(status_path);
    std::string line;
    while (std::getline(status, line)) {
      // VmHWM is the kernel's own high-water mark in kB, so only growth after the last sample is
      // missed; "VmHWM: 20480 kB" gives 20 MiB. The thread count is a momentary value, and a peak
      // between two samples goes unseen.
      if (line.rfind("VmHWM:", 0) == 0) {
        peak.rss_mib = std::max(peak.rss_mib, std::stod(line.substr(6)) / 1024.0);
      } else if (line.rfind("Threads:", 0) == 0) {
        peak.threads = std::max(peak.threads, std::stoi(line.substr(8)));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The least a libmodbus host does for these devices: a thread and a context
// each, connect, the round's three reads, close. Exits 0 when every device
// completed every round.
[[noreturn]] void bare_poller(const std::vector<int>& ports) {
  std::mutex mutex;
  std::condition_variable freed;
  int free_connections = kBareConnections;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  const auto started = Clock::now();
  for (int port : ports) {
    // The port is copied because the loop variable changes; the rest is shared by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, port] {
      modbus_t* context = modbus_new_tcp_pi("127.0.0.1", std::to_string(port).c_str());
      modbus_set_response_timeout(context, kTimeoutMs / 1000, 0);
      std::uint16_t registers[MODBUS_MAX_READ_REGISTERS];
      for (int round = 0; round < kRounds; ++round) {
        // The times are absolute, so a late round does not push back the next. A round that
        // overruns its interval is followed by the next at once.
        std::this_thread::sleep_until(started + std::chrono::milliseconds(round * kIntervalMs));
        {
          std::unique_lock<std::mutex> lock(mutex);
          // With 5000 devices, 900 connect and the other 4100 threads wait here. They exist all
          // the same, and so count in the memory figure.
          freed.wait(lock, [&] { return free_connections > 0; });
          --free_connections;
        }
        // The first failure skips the remaining reads of the round. The context is kept, and the
        // next round connects it again.
        const bool ok = modbus_connect(context) == 0 &&
                        modbus_read_registers(context, 0x0101, 2, registers) == 2 &&
                        modbus_read_registers(context, 0x0300, 32, registers) == 32 &&
                        modbus_read_registers(context, 0x0500, 18, registers) == 18;
        // Closed before the slot is given back, so that open connections do not exceed the limit.
        modbus_close(context);
        {
          std::lock_guard<std::mutex> lock(mutex);
          ++free_connections;
        }
        freed.notify_one();
        if (!ok) ++failed;
      }
      modbus_free(context);
    });
  }
  for (std::thread& t : threads) t.join();
  // _exit skips the static destructors and stdio buffers copied from the benchmark process, which
  // would otherwise run and print a second time.
  _exit(failed == 0 ? 0 : 1);
}

// The i-th port becomes device i + 1. The plug-in path goes in unescaped, so it must hold no quote
// or backslash.
std::string host_config(const std::vector<int>& ports, const std::string& folder) {
  std::string text = std::string("{\"plugin\":\"") + SMD_PLUGIN_PATH + "\",\"devices\":[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    text += (i ? "," : "") + std::string("{\"dataId\":") + std::to_string(i + 1) +
            ",\"pollIntervalMs\":" + std::to_string(kIntervalMs) +
            ",\"transport\":{\"kind\":\"tcp\",\"host\":\"127.0.0.1\",\"port\":" +
            std::to_string(ports[i]) + ",\"timeoutMs\":" + std::to_string(kTimeoutMs) +
            "},\"setting\":{\"appSetting\":{\"b_mode\":\"3\"}}}";
  }
  text += "]}";
  const std::string path = folder + "/many.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the host is started.
  std::ofstream(path) << text;
  return path;
}

// Devices whose summary line says every round completed.
int devices_with_every_round(const std::string& summary_path) {
  std::ifstream in(summary_path);
  std::string line;
  // After the diagnostics' time and level word.
  const std::regex done("^[^ ]+ info device [0-9]+: ([0-9]+) rounds completed, 0 failed");
  int count = 0;
  std::smatch m;
  while (std::getline(in, line)) {
    // Both conditions count: a device with 2 rounds and no failure is left out, as is one with 3
    // rounds and 1 failure.
    if (std::regex_search(line, m, done) && std::stoi(m[1]) == kRounds) ++count;
  }
  return count;
}

void BM_ManyTcpDevices(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  // Comes before the first socket, since this process holds a listener per device until the fork;
  // child processes inherit the limit.
  smd::poll::LinkDescriptors::raise_open_file_limit();
  Peak bare, host;
  int bare_status = -1, host_status = -1, complete = 0;
  double host_seconds = 0, bare_seconds = 0;
  try {
    for (auto _ : state) {
      // Serves both pollers, one after the other, so neither competes with the other. Leaving the
      // iteration, also by an exception, ends the child.
      FakeSlaves slaves(devices);
      auto started = Clock::now();
      const pid_t bare_pid = fork();
      if (bare_pid == 0) bare_poller(slaves.ports());
      bare_status = watch(bare_pid, bare);
      bare_seconds = std::chrono::duration<double>(Clock::now() - started).count();

      // An array, not a literal: mkdtemp writes the chosen name over the X's.
      char folder[] = "/tmp/smd-many-XXXXXX";
      if (mkdtemp(folder) == nullptr) throw std::runtime_error("no temp folder");
      const std::string config = host_config(slaves.ports(), folder);
      const std::string summary = std::string(folder) + "/stderr.txt";
      const std::string rounds = std::to_string(kRounds);
      started = Clock::now();
      const pid_t host_pid = fork();
      if (host_pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int err = ::open(summary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_WRONLY);
        if (err < 0 || null < 0 || ::dup2(err, STDERR_FILENO) < 0 ||
            ::dup2(null, STDOUT_FILENO) < 0) {
          // 126 means the redirection failed and 127 below that exec did; both show up in the
          // error message as the host's exit status.
          _exit(126);
        }
        execl(SMD_HOST_EXECUTABLE, SMD_HOST_EXECUTABLE, "run", "--config", config.c_str(),
              "--rounds", rounds.c_str(), "--records", "/dev/null", static_cast<char*>(nullptr));
        _exit(127);
      }
      host_status = watch(host_pid, host);
      host_seconds = std::chrono::duration<double>(Clock::now() - started).count();
      // Read before the folder is emptied, which rmdir needs.
      complete = devices_with_every_round(summary);
      // The reported time is the host's alone. It includes the wait until watch notices the exit,
      // up to about 200 ms.
      state.SetIterationTime(host_seconds);
      std::remove(config.c_str());
      std::remove(summary.c_str());
      rmdir(folder);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  if (host_status != 0 || bare_status != 0) {
    state.SkipWithError(("smd-host exited " + std::to_string(host_status) + ", the bare poller " +
                         std::to_string(bare_status))
                            .c_str());
  }
  state.counters["devices"] = devices;
  state.counters["devices_all_rounds"] = complete;
  state.counters["host_threads"] = host.threads;
  state.counters["bare_threads"] = bare.threads;
  state.counters["host_rss_mib"] = host.rss_mib;
  state.counters["bare_rss_mib"] = bare.rss_mib;
  // MiB to KiB, then shared out: 50 MiB over 1000 devices is 51.2 KiB each. The process's fixed
  // cost is included, so the figure tends to fall as devices are added.
  state.counters["host_kib_per_device"] = host.rss_mib * 1024 / devices;
  state.counters["bare_kib_per_device"] = bare.rss_mib * 1024 / devices;
  state.counters["rss_ratio_to_bare"] = host.rss_mib / bare.rss_mib;
  state.counters["host_s"] = host_seconds;
  state.counters["bare_s"] = bare_seconds;
}
BENCHMARK(BM_ManyTcpDevices)
    ->ArgName("devices")
    ->Arg(1000)
    ->Arg(5000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
