#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "metrics/http_request.h"

// A small read-only HTTP/1.1 server for the host's own pages: GET only, one
// thread that waits in poll() for every connection, hard limits on what a
// client may send and how long it may take. A slow or idle client costs a
// slot and nothing else; when the slots are full, the connection that has
// waited longest without a complete request makes room for the new one, so
// a scrape gets through however many idle clients are connected.
namespace smd_runtime {

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpServerOptions {
  HttpLimits limits;
  std::size_t max_connections = 64;
  // From the connection's start, or the end of its previous answer, to a
  // complete request head: a client that trickles its headers is cut off.
  std::chrono::milliseconds request_timeout{5000};
  // To write one answer: a client that does not read is cut off.
  std::chrono::milliseconds write_timeout{5000};
  std::size_t max_requests_per_connection = 1000;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Binds HOST:PORT (port 0: a free one) and listens; TransportError naming
  // the address and why when it cannot. Serves nothing until start().
  HttpServer(const std::string& host, int port, HttpServerOptions options = {});
  ~HttpServer();  // stops, closes every connection
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Before start(): `path` is answered by `handler`, on the server's thread.
  void route(const std::string& path, Handler handler);
  void start();

  int port() const { return port_; }

 private:
  struct Loop;
  int port_ = 0;
  std::map<std::string, Handler> routes_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace smd_runtime
