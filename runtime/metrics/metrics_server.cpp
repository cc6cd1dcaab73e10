#include "metrics/metrics_server.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/metric_registry.h"

namespace smd_runtime {

namespace {

// Scrapes are small and rare: two threads answer them, and a client that is
// slow to send or to read loses its connection after a few seconds rather
// than holding a thread.
constexpr std::size_t kServingThreads = 2;
constexpr int kClientTimeoutSeconds = 5;
constexpr std::size_t kMaxRequestBody = 1024;

struct Endpoint {
  std::string host;
  int port = 0;
};

Endpoint parse_address(const std::string& address) {
  const std::string usage = "--metrics " + address +
                            ": expected HOST:PORT (e.g. 127.0.0.1:9520, [::1]:9520) with a port "
                            "of 0..65535";
  Endpoint endpoint;
  std::string port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find("]:");
    if (close == std::string::npos) throw TransportError(usage);
    endpoint.host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) throw TransportError(usage);
    endpoint.host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  if (endpoint.host.empty() || !digits || std::stoi(port) > 65535) throw TransportError(usage);
  endpoint.port = std::stoi(port);
  return endpoint;
}

}  // namespace

struct MetricsServer::Impl {
  httplib::Server server;
  std::thread thread;
  // The server is running (it makes its task queue once it is) or its
  // thread is done; under `mutex`.
  std::mutex mutex;
  std::condition_variable under_way;
  bool running = false;
  bool finished = false;
  void note(bool Impl::*what) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      this->*what = true;
    }
    under_way.notify_all();
  }
  std::string host;
  int port = 0;
};

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<MetricsServer> MetricsServer::start(const std::string& address,
                                                    const MetricRegistry& registry) {
  const Endpoint endpoint = parse_address(address);
  auto impl = std::make_unique<Impl>();
  httplib::Server& server = impl->server;
  Impl* raw = impl.get();
  server.new_task_queue = [raw] {
    raw->note(&Impl::running);
    return new httplib::ThreadPool(kServingThreads);
  };
  server.set_read_timeout(kClientTimeoutSeconds, 0);
  server.set_write_timeout(kClientTimeoutSeconds, 0);
  server.set_keep_alive_timeout(kClientTimeoutSeconds);
  server.set_payload_max_length(kMaxRequestBody);
  // cpp-httplib's default also sets SO_REUSEPORT, which would let a second
  // process bind the same port and take half the scrapes unnoticed.
  server.set_socket_options([](socket_t socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.Get("/metrics", [&registry](const httplib::Request&, httplib::Response& response) {
    response.set_content(registry.render(), "text/plain; version=0.0.4; charset=utf-8");
  });
  impl->host = endpoint.host;
  if (endpoint.port == 0) {
    impl->port = server.bind_to_any_port(endpoint.host);
  } else if (server.bind_to_port(endpoint.host, endpoint.port)) {
    impl->port = endpoint.port;
  } else {
    impl->port = -1;
  }
  if (impl->port <= 0) {
    throw TransportError("--metrics " + address +
                         ": cannot listen there (address not of this machine, or port in use)");
  }
  impl->thread = std::thread([raw] {
    raw->server.listen_after_bind();
    raw->note(&Impl::finished);
  });
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

// A stop asked before the server thread began listening would be lost, and
// the thread would listen for ever: wait for it to be under way first.
MetricsServer::~MetricsServer() {
  {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->under_way.wait(lock, [this] { return impl_->running || impl_->finished; });
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int MetricsServer::port() const { return impl_->port; }

std::string MetricsServer::url() const {
  const bool v6 = impl_->host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + impl_->host + "]" : impl_->host) + ":" +
         std::to_string(impl_->port) + "/metrics";
}

}  // namespace smd_runtime
