#pragma once

#include <memory>
#include <string>

#include "metrics/metrics_namespace.h"

namespace smd::base {
class MetricRegistry;
}  // namespace smd::base

namespace smd::config {
struct WebConfig;
}  // namespace smd::config

namespace smd::metrics {

class StatusSource;
class HistorySource;

// Serves, on the address given and on no other, from a thread of its own:
// GET /metrics, a registry's text; with a status source, GET / (the status
// page and its script and style), /api/v1/status and /api/v1/samples; with a
// history source, /api/v1/history and /api/v1/history.csv.
// With a web config: TLS on every connection and a login for every path.
// Stops, and closes its socket, when destroyed.
class MetricsServer {
 public:
  // "HOST:PORT" or "[IPV6]:PORT"; port 0 picks a free one. TransportError
  // naming the address when it does not parse or cannot be bound;
  // ConfigError naming the web config when its certificate or key does not
  // load. `registry`, `status` and `history` must outlive the server; `web`
  // is taken in at once.
  static std::unique_ptr<MetricsServer> start(const std::string& address,
                                              const MetricRegistry& registry,
                                              const StatusSource* status = nullptr,
                                              const HistorySource* history = nullptr,
                                              const WebConfig* web = nullptr);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  int port() const;
  // "http://127.0.0.1:9520/metrics" (https with TLS), for the start-up message.
  std::string url() const;

  // A reload: the web config file given at start-up is read again, on the
  // caller's thread, and put in force for new connections and requests
  // (see HttpServer::use_web); one that does not load (unreadable, broken,
  // a key of another certificate, a refused setting) leaves the one in
  // force. Says on stderr what it did, a refusal with the file, the key
  // and what to do. `none`: started without a web config.
  enum class WebReread { none, unchanged, changed, refused };
  WebReread reread_web_config();

 private:
  struct Impl;
  explicit MetricsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace smd::metrics
