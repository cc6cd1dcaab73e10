#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "metrics/http_answer.h"
#include "metrics/http_request.h"
#include "metrics/metrics_namespace.h"

// A small read-only HTTP/1.1 server for the host's own pages: GET only, one
// thread that waits in poll() for every connection, hard limits on what a
// client may send, how long it may take and how many answer bytes may wait
// for clients that do not read. A slow or idle client costs a slot and
// nothing else. When the slots are full, a client that does not read its
// answer goes first, then the one idle longest; a connection that has only
// just been accepted is given time to send its request. Shared routes (the
// page) make one answer a turn and write a bounded number at once, the
// rest waiting unmade; reserved routes (the scrape) are answered at once,
// so a scrape waits behind one page answer at most. Slow routes (history
// reads, downloads) are answered by a small pool of worker threads, never
// on the server's thread; their bytes come back through a bounded buffer
// each and go out under the same rules as any other answer.
namespace smd::metrics {

class BasicAuth;
class TlsServerContext;

struct HttpServerOptions {
  HttpLimits limits;
  // A connection costs a descriptor and its request head (at most 8 KiB)
  // until it is answered, so there is room for many waiting clients.
  std::size_t max_connections = 256;
  // Answers of shared routes (the page) being written at once; a request
  // beyond them waits, its answer not yet made, while the reserved routes
  // (the scrape) are answered at once.
  std::size_t max_shared_answers = 60;
  // Answer bytes not yet taken by the clients, all connections together: a
  // client that does not read is closed to keep within it.
  std::size_t max_unsent_bytes = 16u << 20;
  // A client whose socket has taken nothing of its answer for this long is
  // taken for one that does not read: the first to go when room is needed.
  std::chrono::milliseconds stalled_after{100};
  // A connection this new is not closed to make room: it has not had the
  // time to send its request.
  std::chrono::milliseconds request_grace{250};
  // From the connection's start, or the end of its previous answer, to a
  // complete request head: a client that trickles its headers is cut off.
  std::chrono::milliseconds request_timeout{5000};
  // To write one answer, or to wait for room in the shared room: a client
  // that does not read is cut off, one that waited gets 503.
  std::chrono::milliseconds write_timeout{5000};
  std::size_t max_requests_per_connection = 1000;
  // Threads for the routes answered off the server's thread, and requests
  // that may wait for one; beyond them a request is told 503 with
  // Retry-After at once.
  std::size_t worker_threads = 2;
  std::size_t worker_queue = 8;
  // Bytes of one such answer made and not yet handed to its socket: a
  // download for a client that does not read waits at this.
  std::size_t answer_buffer_bytes = 256u << 10;
  // From a request to the first byte of its answer, or between two parts of
  // a streamed one, before the connection is closed: a worker stuck on a
  // locked file does not keep its client forever.
  std::chrono::milliseconds worker_timeout{60000};
  // The web config at start-up; use_web() replaces them while serving.
  // With TLS: every connection starts with a handshake, stepped like a
  // read, from accept to its end within this: a client that connects and
  // sends nothing is cut off then (and is the first to go sooner, when its
  // slot is needed, once past request_grace).
  std::shared_ptr<const TlsServerContext> tls;
  std::chrono::milliseconds handshake_timeout{3000};
  // With a login: every request, whatever its path, gives a user and a
  // password that verify, or is answered 401 the same way.
  std::shared_ptr<BasicAuth> login;
};

// What the web config turned away, counted by the server's thread and read
// by any (the scrape).
struct HttpServerCounts {
  // Connections closed before their handshake ended: no TLS (plain HTTP, a
  // scan), a client certificate refused, a handshake that timed out or
  // whose slot was needed.
  std::atomic<std::uint64_t> tls_handshakes_failed{0};
  std::atomic<std::uint64_t> logins_refused{0};  // answered 401
  // Answered 503: the verifier's queue full, or its verdict too slow.
  std::atomic<std::uint64_t> logins_busy{0};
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
  // A shared route waits for room when the shared room is full; a reserved
  // one is answered at once.
  enum class Room { shared, reserved };
  void route(const std::string& path, Handler handler, Room room = Room::shared);
  // Before start(): `path` is answered by `handler` on a worker thread; it
  // may take its time and stream its answer through the HttpAnswer.
  using AnswerHandler = std::function<void(const HttpRequest&, HttpAnswer&)>;
  void route_off_loop(const std::string& path, AnswerHandler handler);
  void start();

  // Any thread, while serving (a reload): connections accepted from now on
  // shake hands with `tls` (null: plain HTTP), requests from now on log in
  // with `login` (null: none asked). A request waiting for the login
  // replaced is told 503 with Retry-After; a connection accepted before a
  // new `tls` answers its next request with "Connection: close", so every
  // client is on the new certificate and client checks within one request.
  // Returns once the server's thread has taken them up (within a bound),
  // so what they replace is freed on the caller's thread: an old login's
  // verifier may be amid a bcrypt that must not hold up the listener.
  void use_web(std::shared_ptr<const TlsServerContext> tls, std::shared_ptr<BasicAuth> login);
  struct WebInUse {
    bool tls = false;
    bool login = false;
  };
  WebInUse web_in_use() const;

  int port() const { return port_; }
  const HttpServerCounts& counts() const;

 private:
  struct Loop;
  int port_ = 0;
  struct Route {
    Handler handler;
    Room room = Room::shared;
    AnswerHandler off_loop;  // set: answered on a worker thread
  };
  std::map<std::string, Route> routes_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace smd::metrics
