#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/run_tool.h"
#include "support/temp_folder.h"

// A real mosquitto broker on 127.0.0.1 for a test or a benchmark, in a
// folder of the caller's, and a libmosquitto subscriber that keeps what it
// receives.

// A port on 127.0.0.1 held bound, but not listening, while this lives: a
// connection to it is refused, the kernel hands it to no other socket (a bind
// without SO_REUSEADDR fails, an outgoing connection never gets it), and a
// server that binds with SO_REUSEADDR, as mosquitto and smd-host's metrics
// listener do, can listen on it. A port picked and let go could be taken by
// any process before the server under test binds it.
class ReservedPort {
 public:
  ReservedPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int yes = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd_ >= 0) close(fd_);
      throw std::runtime_error("cannot reserve a port on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~ReservedPort() { close(fd_); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A port nothing listens on, reserved (as ReservedPort) for the rest of the
// test process: it stays refused until a server of the test's own binds it
// with SO_REUSEADDR, and no other process takes it in between.
inline int free_local_port() {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<ReservedPort>> held;
  const std::lock_guard<std::mutex> lock(mutex);
  held.push_back(std::make_unique<ReservedPort>());
  return held.back()->port();
}

inline std::size_t count_lines_with(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline bool port_accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// mosquitto settings that admit one login only: `user` with `password`, in a
// password file written to `folder` (owner-readable, as mosquitto wants it).
inline std::string one_login_settings(const TempFolder& folder, const std::string& user,
                                      const std::string& password) {
  const std::string path = folder.file("passwords");
  const ToolRun run = run_tool(folder, {"mosquitto_passwd", "-b", "-c", path, user, password});
  if (run.status != 0 || chmod(path.c_str(), 0600) != 0) {
    throw std::runtime_error("mosquitto_passwd could not write " + path + ": " + run.err);
  }
  return "allow_anonymous false\npassword_file " + path + "\n";
}

class MosquittoBroker {
 public:
  // `folder` holds the config, the log and the persistence file; `extra`
  // goes into the config as it is (password_file, allow_anonymous, a
  // max_queued_messages of its own ...).
  MosquittoBroker(std::string folder, std::string extra = "allow_anonymous true\n")
      : folder_(std::move(folder)), port_(free_local_port()) {
    std::ofstream config(folder_ + "/mosquitto.conf");
    config << "listener " << port_
           << " 127.0.0.1\n"
           // Queued messages survive a restart: what the broker acknowledged
           // is its to deliver, across a stop with SIGTERM too.
           << "persistence true\n"
           << "persistence_location " << folder_ << "/\n"
           << "max_queued_messages 0\n"
           // Every message for a subscriber goes out at once, none waits
           // queued in the broker's memory.
           << "max_inflight_messages 0\n"
           << "log_dest file " << folder_
           << "/mosquitto.log\n"
           // Last: a setting given again here wins over the defaults above.
           << extra;
    // As root, mosquitto would switch to its own user, who cannot write here.
    if (geteuid() == 0) config << "user root\n";
  }
  ~MosquittoBroker() { stop(); }
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  void start() {
    // posix_spawn, not fork: the test process has threads, and nothing that
    // allocates or locks may run between a fork and the exec.
    const std::string out = folder_ + "/mosquitto-out.txt";
    std::string config = folder_ + "/mosquitto.conf";
    std::string program = "mosquitto";
    std::string config_flag = "-c";
    char* argv[] = {program.data(), config_flag.data(), config.data(), nullptr};
    // Ready is this broker's own "running" line (after its listener opened),
    // not merely the port accepting: the port accepts too when another
    // process listens on it, and this broker then ends on its bind.
    const std::string log = folder_ + "/mosquitto.log";
    const auto runs = [&log] { return count_lines_with(read_file(log), " running"); };
    const std::size_t runs_before = runs();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int failure = posix_spawn(&pid_, "/usr/sbin/mosquitto", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) {
      pid_ = -1;
      throw std::runtime_error(std::string("mosquitto does not start: ") + std::strerror(failure) +
                               " (bash scripts/setup.sh test installs it)");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(runs() > runs_before && port_accepts(port_))) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("mosquitto exited at start; see " + folder_ +
                                 "/mosquitto-out.txt");
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("mosquitto does not listen on port " + std::to_string(port_));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // SIGTERM: the broker saves its persistence file and ends.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // A broker that hangs: connections stay open, nothing is answered.
  // Returns once the broker has stopped: a SIGSTOP takes effect when the
  // process is next scheduled, which on a loaded machine is later than the
  // connection a test makes next.
  void freeze() const {
    if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return;
    // WNOWAIT: a broker that ended instead stays for stop() to reap.
    siginfo_t seen{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &seen, WSTOPPED | WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    if (seen.si_code != CLD_STOPPED) {
      throw std::runtime_error("mosquitto on port " + std::to_string(port_) +
                               " ended instead of stopping; see " + folder_ + "/mosquitto.log");
    }
  }
  // A broker that dies: what it had not saved is gone.
  void crash() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  int port() const { return port_; }
  bool running() const { return pid_ > 0; }

 private:
  std::string folder_;
  int port_;
  pid_t pid_ = -1;
};

struct ReceivedMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
};

// What a subscriber needs for a TLS listener: the CA it trusts, and the
// certificate and key it shows when the broker asks for one.
struct SubscriberTls {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  // The broker's certificate is not for 127.0.0.1 on purpose: only the
  // subscriber skips the host-name check, to watch the broker.
  bool any_host_name = false;
};

// A QoS 1 subscriber with a persistent session (clean_session false), so
// what is published while it reconnects is kept for it by the broker.
class MqttSubscriber {
 public:
  MqttSubscriber(int port, std::vector<std::string> topics, std::string id = "test-subscriber",
                 const char* username = nullptr, const char* password = nullptr,
                 const SubscriberTls* tls = nullptr)
      : topics_(std::move(topics)) {
    mosquitto_lib_init();
    handle_ = mosquitto_new(id.c_str(), false, this);
    if (username != nullptr) mosquitto_username_pw_set(handle_, username, password);
    if (tls != nullptr &&
        mosquitto_tls_set(handle_, tls->ca_file.c_str(), nullptr, tls->cert_file.c_str(),
                          tls->key_file.c_str(), nullptr) != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(handle_);
      throw std::runtime_error("subscriber: the TLS files do not load: " + tls->cert_file);
    }
    if (tls != nullptr && tls->any_host_name) mosquitto_tls_insecure_set(handle_, true);
    mosquitto_connect_callback_set(handle_, [](mosquitto* m, void* self, int rc) {
      if (rc != 0) return;
      auto* s = static_cast<MqttSubscriber*>(self);
      for (const std::string& topic : s->topics_) mosquitto_subscribe(m, nullptr, topic.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(handle_, [](mosquitto*, void* self, int, int, const int*) {
      auto* s = static_cast<MqttSubscriber*>(self);
      std::lock_guard<std::mutex> lock(s->mutex_);
      ++s->subscribed_;
      s->changed_.notify_all();
    });
    mosquitto_message_callback_set(handle_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* s = static_cast<MqttSubscriber*>(self);
      {
        std::lock_guard<std::mutex> lock(s->mutex_);
        s->messages_.push_back(ReceivedMessage{
            m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen), m->retain});
        s->changed_.notify_all();
      }
      // A consumer slower than the wire: the broker queues for it meanwhile.
      const auto pause = s->per_message_.load();
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    });
    mosquitto_reconnect_delay_set(handle_, 1, 1, false);
    mosquitto_connect_async(handle_, "127.0.0.1", port, 5);
    mosquitto_loop_start(handle_);
  }
  ~MqttSubscriber() {
    mosquitto_disconnect(handle_);
    mosquitto_loop_stop(handle_, false);
    mosquitto_destroy(handle_);
  }
  MqttSubscriber(const MqttSubscriber&) = delete;
  MqttSubscriber& operator=(const MqttSubscriber&) = delete;

  // Each message takes this long to handle from now on, as a slow consumer's.
  void take_each_for(std::chrono::milliseconds pause) { per_message_ = pause; }

  bool wait_subscribed(std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return subscribed_ >= topics_.size(); });
  }
  std::vector<ReceivedMessage> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }

 private:
  std::vector<std::string> topics_;
  mosquitto* handle_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t subscribed_ = 0;
  std::vector<ReceivedMessage> messages_;
  std::atomic<std::chrono::milliseconds> per_message_{std::chrono::milliseconds(0)};
};
