#include "metrics/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <list>

#include "base/annotated_mutex.h"
#include "base/errors.h"
#include "base/stop_source.h"
#include "base/unique_fd.h"
#include "metrics/answer_channel.h"
#include "metrics/basic_auth.h"
#include "metrics/tls_transport.h"
#include "metrics/worker_pool.h"

namespace smd::metrics {

namespace {

using Clock = std::chrono::steady_clock;

// Enough for a burst of scrapes and page loads while every slot is taken
// by clients still within their grace: they wait here, not in SYN retries.
constexpr int kListenBacklog = 512;
constexpr std::size_t kReadChunk = 4096;

HttpResponse plain(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// One answer for every request whose login does not verify, whatever its
// path or why: no credentials, another scheme, an unknown user, a wrong
// password. So a refusal tells nothing about which routes or users exist.
HttpResponse unauthorized() {
  HttpResponse response = plain(401, "unauthorized: this listener asks for a user and password\n");
  response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"smd-host\", charset=\"UTF-8\"");
  return response;
}

HttpResponse busy() {
  HttpResponse response = plain(503, "busy: try again in a moment\n");
  response.headers.emplace_back("Retry-After", "1");
  return response;
}

// Which of the usual causes kept a listener from its address, in words.
std::string bind_failure(int error, const std::string& host, int port) {
  switch (error) {
    case EADDRINUSE:
      return "port " + std::to_string(port) +
             " is in use: another smd-host or exporter? pick another port";
    case EADDRNOTAVAIL:
      return host +
             " is not an address of this machine: use 127.0.0.1 for this machine only, or "
             "0.0.0.0 for every interface";
    case EACCES:
      return "port " + std::to_string(port) + " needs privileges (below 1024): pick a higher one";
    default:
      return std::strerror(error);
  }
}

UniqueFd listen_on(const std::string& host, int port, int& bound_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved != 0) {
    throw TransportError(std::string("cannot listen there (") + ::gai_strerror(resolved) + ")");
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  std::string why = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      why = std::strerror(errno);
      continue;
    }
    // SO_REUSEADDR only: SO_REUSEPORT would let a second process bind the
    // same port and take half the requests unnoticed.
    const int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (a->ai_family == AF_INET6)
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 ||
        ::listen(fd.get(), kListenBacklog) != 0) {
      why = bind_failure(errno, host, port);
      continue;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length);
    bound_port = local.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    return fd;
  }
  throw TransportError("cannot listen there (" + why + ")");
}

}  // namespace

struct HttpServer::Loop {
  // A connection's answer being made on a worker: cancelled when the
  // connection goes, however it goes, so the worker stops making it.
  struct StreamHold {
    std::shared_ptr<AnswerChannel> channel;
    StreamHold() = default;
    StreamHold(StreamHold&&) noexcept = default;
    StreamHold& operator=(StreamHold&& other) noexcept {
      release();
      channel = std::move(other.channel);
      return *this;
    }
    ~StreamHold() { release(); }
    void release() {
      if (channel) channel->cancel();
      channel.reset();
    }
    explicit operator bool() const { return channel != nullptr; }
  };

  struct Connection {
    UniqueFd fd;
    HttpRequestParser parser;
    std::string pending;  // bytes read after a complete head (pipelining)
    std::string out;      // the answer being written
    std::size_t written = 0;
    bool close_after = false;
    bool shared_answer = false;     // `out` is held in the shared room
    bool waiting_for_room = false;  // a complete shared request, not yet answered
    std::size_t answered = 0;
    Clock::time_point deadline;
    Clock::time_point waiting_since;  // for the choice of whom to cut off
    Clock::time_point last_progress;  // when the socket last took answer bytes
    // With TLS; declared after `fd`, so it goes first.
    std::unique_ptr<TlsSession> tls;
    bool handshaking = false;
    // What the TLS step in progress waits for (POLLIN, POLLOUT): a read may
    // need to write and a write to read. 0: what the state says.
    short tls_wait = 0;
    bool awaiting_login = false;  // its credentials are being verified
    BasicAuth::Key login_key{};
    StreamHold stream;  // an answer being made on a worker
    // The TLS setup it was accepted under: once a reload replaced it, the
    // next answer closes the connection.
    std::uint64_t tls_generation = 0;

    bool writing() const { return written < out.size(); }
    std::size_t unsent() const { return out.size() - written; }
    // Waiting for room, its login or a worker's next bytes: only a hang-up
    // is watched.
    bool waiting() const { return waiting_for_room || awaiting_login || (stream && !writing()); }
    bool reading() const { return fd && !writing() && !waiting(); }
    // Request bytes TLS holds already: the socket will not say readable.
    bool tls_buffered() const { return tls && !handshaking && tls->buffered(); }
  };

  Loop(UniqueFd listener_fd, HttpServerOptions server_options,
       const std::map<std::string, Route>& server_routes)
      : listener(std::move(listener_fd)),
        options(server_options),
        routes(server_routes),
        tls_in_use(server_options.tls),
        login_in_use(server_options.login),
        wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        pool(server_options.worker_threads, server_options.worker_queue) {
    if (!wake) throw TransportError(std::string("cannot make an event: ") + std::strerror(errno));
    // Held by the two below only, so a reload that replaces them frees
    // them: an old login's verifier thread and users do not stay behind.
    options.tls.reset();
    options.login.reset();
    MutexLock lock(web_mutex);
    offered.tls = tls_in_use;
    offered.login = login_in_use;
  }

  void run();
  void take_web();
  void accept_all();
  bool make_room(Clock::time_point now);
  void read_from(Connection& c);
  void take(Connection& c, const char* data, std::size_t size);
  void answer(Connection& c, const HttpResponse& response, bool keep_alive, bool shared = false);
  void handle(Connection& c);
  static short events_of(const Connection& c);
  void step(Connection& c, short revents);
  void route_request(Connection& c);
  void take_logins();
  void shake(Connection& c);
  bool keep_alive_of(const Connection& c) const;
  void dispatch(Connection& c, const Route& route, bool keep_alive);
  void submit(Connection& c, const Route& route, bool keep_alive);
  void pull_stream(Connection& c);
  void wake_up();
  void admit_waiting();
  void expire(Connection& c);
  void keep_unsent_within_bound(const Connection& keep);
  void write_to(Connection& c);
  void wait_for_next(Connection& c);
  std::size_t shared_room_in_use() const;
  std::size_t shared_room() const;

  UniqueFd listener;
  HttpServerOptions options;
  HttpServerCounts counts;
  const std::map<std::string, Route>& routes;
  StopSource stop;
  std::list<Connection> connections;
  Clock::time_point accept_paused_until{};
  // Shared answers still to be made this turn: a scrape waits behind one
  // page answer at most, however many page requests are in.
  std::size_t shared_answers_left = 0;
  // The web config in force, the server's thread's own copy: taken from
  // `offered` at the start of a turn, so one turn sees one web config.
  std::shared_ptr<const TlsServerContext> tls_in_use;
  std::shared_ptr<BasicAuth> login_in_use;
  std::uint64_t tls_generation = 0;
  // Handed over by use_web() from another thread.
  struct Offer {
    std::shared_ptr<const TlsServerContext> tls;
    std::shared_ptr<BasicAuth> login;
    std::uint64_t number = 0;  // counts use_web() calls
  };
  mutable Mutex web_mutex;
  Offer offered GUARDED_BY(web_mutex);
  std::uint64_t offer_taken GUARDED_BY(web_mutex) = 0;
  std::vector<Offer> handed_back GUARDED_BY(web_mutex);  // replaced, to be freed
  std::condition_variable web_taken;
  // Written by the workers when bytes of theirs are ready; declared before
  // the pool, which is stopped first.
  UniqueFd wake;
  WorkerPool pool;
};

// A page answer (the status of 1,000 devices) takes some milliseconds to
// make; one a turn keeps a turn that short.
constexpr std::size_t kSharedAnswersPerTurn = 1;
// Before the connections in each turn's poll set: the stop, the listener,
// the login verifier's wake-up and the workers'.
constexpr std::size_t kFixedFds = 4;

void HttpServer::Loop::run() {
  std::vector<pollfd> fds;
  std::vector<Connection*> polled;
  while (!stop.stop_requested()) {
    shared_answers_left = kSharedAnswersPerTurn;
    take_web();
    admit_waiting();
    const Clock::time_point now = Clock::now();
    const bool accepting = now >= accept_paused_until;
    fds.assign({{stop.fd(), POLLIN, 0},
                {accepting ? listener.get() : -1, POLLIN, 0},
                {login_in_use ? login_in_use->wake_fd() : -1, POLLIN, 0},
                {wake.get(), POLLIN, 0}});
    polled.clear();
    Clock::time_point next = accepting ? now + std::chrono::seconds(1) : accept_paused_until;
    const bool room_for_waiting = shared_room_in_use() < shared_room();
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->fd && it->deadline <= now) expire(*it);
      if (!it->fd) {
        it = connections.erase(it);
        continue;
      }
      // A pipelined request already read is taken without waiting.
      if (it->reading() && (!it->pending.empty() || it->tls_buffered())) next = now;
      if (it->waiting_for_room && room_for_waiting) next = now;
      next = std::min(next, it->deadline);
      fds.push_back({it->fd.get(), events_of(*it), 0});
      polled.push_back(&*it);
      ++it;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    const int timeout = next <= now ? 0 : static_cast<int>(wait + 1);
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[3].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(wake.get(), &count, sizeof count);
      for (Connection* c : polled) {
        if (c->fd && c->stream && !c->writing()) pull_stream(*c);
      }
    }
    // One step per connection and turn, so no client takes the thread for
    // long: one read, one write, or one pipelined request.
    for (std::size_t i = 0; i < polled.size(); ++i) step(*polled[i], fds[i + kFixedFds].revents);
    if (fds[2].revents != 0) take_logins();
    connections.remove_if([](const Connection& c) { return !c.fd; });
    if (fds[1].revents != 0) accept_all();
  }
}

// A new web config from use_web(): what it replaces is handed back to be
// freed on use_web()'s thread, never here.
void HttpServer::Loop::take_web() {
  bool login_replaced = false;
  {
    MutexLock lock(web_mutex);
    if (offered.number == offer_taken) return;
    offer_taken = offered.number;
    if (offered.tls != tls_in_use) ++tls_generation;
    login_replaced = offered.login != login_in_use;
    handed_back.push_back(
        {std::exchange(tls_in_use, offered.tls), std::exchange(login_in_use, offered.login), 0});
  }
  web_taken.notify_all();
  if (!login_replaced) return;
  // Their verdict would come from the login replaced, whose users may have
  // lost their access: they ask again, on the new one.
  for (Connection& c : connections) {
    if (!c.fd || !c.awaiting_login) continue;
    c.awaiting_login = false;
    counts.logins_busy.fetch_add(1, std::memory_order_relaxed);
    answer(c, busy(), false);
  }
}

// One waiting for room, its login or a worker is only watched for a hang-up
// (events 0); a TLS step waits for what OpenSSL asked for.
short HttpServer::Loop::events_of(const Connection& c) {
  const int wanted = c.writing() ? POLLOUT : c.waiting() ? 0 : POLLIN;
  if (wanted != 0 && c.tls_wait != 0) return c.tls_wait;
  return static_cast<short>(wanted);
}

void HttpServer::Loop::step(Connection& c, short revents) {
  if (!c.fd) return;  // closed this turn to keep the unsent bytes bound
  if (c.waiting()) {
    if (revents & (POLLHUP | POLLERR)) c.fd.reset();
  } else if (c.handshaking) {
    if (revents != 0) shake(c);
  } else if (c.writing()) {
    if (revents != 0) write_to(c);
  } else if (!c.pending.empty()) {
    const std::string pending = std::move(c.pending);
    c.pending.clear();
    take(c, pending.data(), pending.size());
  } else if (revents != 0 || c.tls_buffered()) {
    read_from(c);
  }
}

void HttpServer::Loop::accept_all() {
  while (true) {
    const Clock::time_point now = Clock::now();
    // With every slot taken by a client that still has its chance, new
    // clients wait in the listen queue rather than cut one off.
    if (connections.size() >= options.max_connections && !make_room(now)) {
      accept_paused_until = now + std::chrono::milliseconds(50);
      return;
    }
    UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      // Out of descriptors: one client makes room, or, with none to close,
      // the listener rests a moment rather than spin.
      if ((errno == EMFILE || errno == ENFILE) && make_room(now)) continue;
      if (errno == EMFILE || errno == ENFILE) {
        accept_paused_until = now + std::chrono::milliseconds(100);
      }
      return;  // EAGAIN: none left
    }
    Connection c{std::move(fd),
                 HttpRequestParser(options.limits),
                 {},
                 {},
                 0,
                 false,
                 false,
                 false,
                 0,
                 {},
                 now,
                 now,
                 nullptr,
                 false,
                 0,
                 false,
                 {},
                 {},
                 tls_generation};
    c.deadline = now + options.request_timeout;
    if (tls_in_use) {
      try {
        c.tls = std::make_unique<TlsSession>(*tls_in_use, c.fd.get());
      } catch (const TransportError&) {
        continue;  // out of memory for one more session: this client goes
      }
      c.handshaking = true;
      c.deadline = now + options.handshake_timeout;
    }
    connections.push_back(std::move(c));
  }
}

// Whom to close for a new client, first to last: one whose answer sits
// unsent (it does not read), the one that stalled first; one that asked
// again on a kept-alive connection and waits for the shared room (it is
// told 503); then the one idle longest, before its request or between two,
// once it has had its grace. A first request waiting for the shared room is
// never closed unanswered. False when every client still has its chance.
bool HttpServer::Loop::make_room(Clock::time_point now) {
  enum Rank { stalled, asked_again, idle, keep };
  const auto rank_of = [&](const Connection& c) {
    if (c.writing()) return now - c.last_progress >= options.stalled_after ? stalled : keep;
    if (c.stream) return keep;  // its answer is being made
    if (c.waiting_for_room || c.awaiting_login) return c.answered > 0 ? asked_again : keep;
    return now - c.waiting_since >= options.request_grace ? idle : keep;
  };
  const auto since = [](const Connection& c) {
    return c.writing() ? c.last_progress : c.waiting_since;
  };
  auto victim = connections.end();
  Rank victim_rank = keep;
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (!it->fd) {
      connections.erase(it);  // already closed: its slot is free
      return true;
    }
    const Rank rank = rank_of(*it);
    if (rank < victim_rank ||
        (rank == victim_rank && rank != keep && since(*it) < since(*victim))) {
      victim = it;
      victim_rank = rank;
    }
  }
  if (victim == connections.end()) return false;
  if (victim_rank == asked_again) expire(*victim);
  if (victim->handshaking) counts.tls_handshakes_failed.fetch_add(1, std::memory_order_relaxed);
  connections.erase(victim);
  return true;
}

// One step of the handshake; once done, the request's own time starts.
void HttpServer::Loop::shake(Connection& c) {
  switch (c.tls->handshake()) {
    case TlsSession::Io::done:
      c.handshaking = false;
      c.tls_wait = 0;
      c.waiting_since = Clock::now();
      c.deadline = c.waiting_since + options.request_timeout;
      return;
    case TlsSession::Io::want_read:
      c.tls_wait = POLLIN;
      return;
    case TlsSession::Io::want_write:
      c.tls_wait = POLLOUT;
      return;
    case TlsSession::Io::closed:
      break;
  }
  c.fd.reset();  // no TLS (plain HTTP, a scan), or a client certificate refused
  counts.tls_handshakes_failed.fetch_add(1, std::memory_order_relaxed);
}

void HttpServer::Loop::read_from(Connection& c) {
  char buffer[kReadChunk];
  if (c.tls) {
    std::size_t got = 0;
    switch (c.tls->read(buffer, sizeof buffer, got)) {
      case TlsSession::Io::done:
        c.tls_wait = 0;
        take(c, buffer, got);
        return;
      case TlsSession::Io::want_read:
        c.tls_wait = POLLIN;
        return;
      case TlsSession::Io::want_write:
        c.tls_wait = POLLOUT;
        return;
      case TlsSession::Io::closed:
        c.fd.reset();
        return;
    }
  }
  const ssize_t got = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
    c.fd.reset();
    return;
  }
  if (got > 0) take(c, buffer, static_cast<std::size_t>(got));
}

// What was read goes to the request head being parsed; once it is complete,
// the rest waits for the next turn (a pipelined request).
void HttpServer::Loop::take(Connection& c, const char* data, std::size_t size) {
  if (c.parser.feed(data, size) == HttpRequestParser::State::incomplete) return;
  c.pending.assign(data + c.parser.consumed(), size - c.parser.consumed());
  handle(c);
}

bool HttpServer::Loop::keep_alive_of(const Connection& c) const {
  return c.parser.request().keep_alive && c.answered + 1 < options.max_requests_per_connection &&
         c.tls_generation == tls_generation;
}

// The login is checked before anything else is looked at, so every path,
// known or not, is refused alike.
void HttpServer::Loop::handle(Connection& c) {
  if (c.parser.state() == HttpRequestParser::State::refused) {
    answer(c, plain(c.parser.refusal(), std::string(http_reason(c.parser.refusal())) + "\n"),
           false);
    return;
  }
  if (login_in_use) {
    const BasicAuth::Verdict verdict =
        login_in_use->check(c.parser.request().authorization, c.login_key);
    c.parser.forget_authorization();
    switch (verdict) {
      case BasicAuth::Verdict::granted:
        break;
      case BasicAuth::Verdict::refused:
        counts.logins_refused.fetch_add(1, std::memory_order_relaxed);
        answer(c, unauthorized(), keep_alive_of(c));
        return;
      case BasicAuth::Verdict::busy:
        counts.logins_busy.fetch_add(1, std::memory_order_relaxed);
        answer(c, busy(), false);
        return;
      case BasicAuth::Verdict::pending:
        // Watched for a hang-up only until the verifier is done (take_logins).
        c.awaiting_login = true;
        c.waiting_since = Clock::now();
        c.deadline = c.waiting_since + options.write_timeout;
        return;
    }
  }
  route_request(c);
}

// Those whose credentials the verifier settled this turn go on.
void HttpServer::Loop::take_logins() {
  const std::vector<std::pair<BasicAuth::Key, bool>> settled = login_in_use->take_settled();
  for (Connection& c : connections) {
    if (!c.fd || !c.awaiting_login) continue;
    for (const auto& [key, verified] : settled) {
      if (key != c.login_key) continue;
      c.awaiting_login = false;
      if (verified) {
        route_request(c);
      } else {
        counts.logins_refused.fetch_add(1, std::memory_order_relaxed);
        answer(c, unauthorized(), keep_alive_of(c));
      }
      break;
    }
  }
}

void HttpServer::Loop::route_request(Connection& c) {
  const HttpRequest& request = c.parser.request();
  const bool keep_alive = keep_alive_of(c);
  if (request.method != "GET") {
    HttpResponse refused = plain(405, "only GET is served here\n");
    refused.headers.emplace_back("Allow", "GET");
    answer(c, refused, keep_alive);
    return;
  }
  const auto route = routes.find(request.path);
  if (route == routes.end()) {
    answer(c, plain(404, "not found\n"), keep_alive);
    return;
  }
  if (route->second.off_loop) {
    submit(c, route->second, keep_alive);
    return;
  }
  if (route->second.room == Room::shared &&
      (shared_answers_left == 0 || shared_room_in_use() >= shared_room())) {
    // Answered once a shared answer is done; its answer is not built
    // before then, so waiting costs no memory.
    c.waiting_for_room = true;
    c.waiting_since = Clock::now();
    c.deadline = c.waiting_since + options.write_timeout;
    return;
  }
  dispatch(c, route->second, keep_alive);
}

void HttpServer::Loop::dispatch(Connection& c, const Route& route, bool keep_alive) {
  if (route.room == Room::shared && shared_answers_left > 0) --shared_answers_left;
  try {
    answer(c, route.handler(c.parser.request()), keep_alive, route.room == Room::shared);
  } catch (const std::exception& e) {
    answer(c, plain(500, std::string("cannot answer: ") + e.what() + "\n"), false);
  }
}

// To a worker; its bytes come back through the connection's channel. With
// every worker busy and the queue full, 503 at once: the client comes back
// rather than wait unanswered.
void HttpServer::Loop::submit(Connection& c, const Route& route, bool keep_alive) {
  auto channel =
      std::make_shared<AnswerChannel>(options.answer_buffer_bytes, [this] { wake_up(); });
  const HttpRequest& request = c.parser.request();
  const bool queued = pool.try_submit([channel, request, &route, keep_alive] {
    HttpAnswer answer(channel, keep_alive, request.http10);
    try {
      route.off_loop(request, answer);
    } catch (const std::exception& e) {
      if (answer.started()) {
        answer.abort();
      } else {
        answer.send(plain(500, std::string("cannot answer: ") + e.what() + "\n"));
      }
    }
  });
  if (!queued) {
    HttpResponse busy = plain(503, "busy with other history requests: try again in a moment\n");
    busy.headers.emplace_back("Retry-After", "1");
    answer(c, busy, keep_alive);
    return;
  }
  c.stream.channel = std::move(channel);
  ++c.answered;
  c.last_progress = Clock::now();
  c.deadline = c.last_progress + options.worker_timeout;
}

// What the worker made so far goes out; at its end the connection is
// closed, or waits for the next request when the answer was whole.
void HttpServer::Loop::pull_stream(Connection& c) {
  AnswerChannel::Taken taken = c.stream.channel->take();
  const Clock::time_point now = Clock::now();
  if (!taken.bytes.empty()) {
    c.out = std::move(taken.bytes);
    c.written = 0;
    c.shared_answer = false;
    c.last_progress = now;
    c.deadline = now + options.write_timeout;
    keep_unsent_within_bound(c);
    write_to(c);  // back here once the socket took it all
    return;
  }
  if (!taken.finished) {
    c.deadline = now + options.worker_timeout;
    return;
  }
  c.stream.release();
  if (!taken.complete) {
    c.fd.reset();
    return;
  }
  wait_for_next(c);
}

void HttpServer::Loop::wake_up() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t put = ::write(wake.get(), &one, sizeof one);
}

// Those waiting for the shared room, in the order they came, as it frees.
void HttpServer::Loop::admit_waiting() {
  while (shared_answers_left > 0 && shared_room_in_use() < shared_room()) {
    Connection* first = nullptr;
    for (Connection& c : connections) {
      if (c.fd && c.waiting_for_room &&
          (first == nullptr || c.waiting_since < first->waiting_since))
        first = &c;
    }
    if (first == nullptr) return;
    first->waiting_for_room = false;
    dispatch(*first, routes.at(first->parser.request().path), keep_alive_of(*first));
  }
}

// Past its deadline: a client still waiting for the shared room is told
// so; one that did not send its request or take its answer is cut off.
void HttpServer::Loop::expire(Connection& c) {
  if (!c.waiting_for_room && !c.awaiting_login) {
    if (c.handshaking) counts.tls_handshakes_failed.fetch_add(1, std::memory_order_relaxed);
    c.fd.reset();
    return;
  }
  if (c.awaiting_login) counts.logins_busy.fetch_add(1, std::memory_order_relaxed);
  c.waiting_for_room = false;
  c.awaiting_login = false;
  answer(c, busy(), false);
  if (c.fd && c.writing()) c.fd.reset();  // it will not take even that
}

std::size_t HttpServer::Loop::shared_room_in_use() const {
  std::size_t in_use = 0;
  for (const Connection& c : connections) {
    if (c.fd && c.shared_answer && c.writing()) ++in_use;
  }
  return in_use;
}

std::size_t HttpServer::Loop::shared_room() const {
  return std::max<std::size_t>(options.max_shared_answers, 1);
}

// Over the bound, the clients that took nothing for longest are closed
// first: an answer a client reads does not wait long in memory.
void HttpServer::Loop::keep_unsent_within_bound(const Connection& keep) {
  std::size_t unsent = 0;
  for (const Connection& c : connections) {
    if (c.fd) unsent += c.unsent();
  }
  while (unsent > options.max_unsent_bytes) {
    Connection* slowest = nullptr;
    for (Connection& c : connections) {
      if (&c == &keep || !c.fd || !c.writing()) continue;
      if (slowest == nullptr || c.last_progress < slowest->last_progress) slowest = &c;
    }
    if (slowest == nullptr) return;  // the one answer alone: bounded by its route
    unsent -= slowest->unsent();
    slowest->fd.reset();
  }
}

void HttpServer::Loop::answer(Connection& c, const HttpResponse& response, bool keep_alive,
                              bool shared) {
  c.out = serialize_response(response, keep_alive);
  c.written = 0;
  c.close_after = !keep_alive;
  c.shared_answer = shared;
  ++c.answered;
  c.last_progress = Clock::now();
  c.deadline = c.last_progress + options.write_timeout;
  keep_unsent_within_bound(c);
  write_to(c);
}

void HttpServer::Loop::write_to(Connection& c) {
  while (c.writing() && c.tls) {
    std::size_t sent = 0;
    const TlsSession::Io io = c.tls->write(c.out.data() + c.written, c.unsent(), sent);
    if (io == TlsSession::Io::closed) {
      c.fd.reset();
      return;
    }
    c.tls_wait = static_cast<short>(io == TlsSession::Io::want_read    ? POLLIN
                                    : io == TlsSession::Io::want_write ? POLLOUT
                                                                       : 0);
    if (io != TlsSession::Io::done) return;
    c.written += sent;
    c.last_progress = Clock::now();
  }
  while (c.writing()) {
    const ssize_t sent =
        ::send(c.fd.get(), c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      c.fd.reset();
      return;
    }
    c.written += static_cast<std::size_t>(sent);
    c.last_progress = Clock::now();
  }
  if (c.stream) {
    pull_stream(c);
    return;
  }
  if (c.close_after) {
    if (c.tls) c.tls->close();
    c.fd.reset();
    return;
  }
  wait_for_next(c);
}

// Keep-alive: the next request may already be in what was read (pending).
void HttpServer::Loop::wait_for_next(Connection& c) {
  // Not clear(): a big answer's buffer would stay with an idle connection.
  std::string().swap(c.out);
  c.written = 0;
  c.shared_answer = false;
  c.parser = HttpRequestParser(options.limits);
  c.waiting_since = Clock::now();
  c.deadline = c.waiting_since + options.request_timeout;
}

HttpServer::HttpServer(const std::string& host, int port, HttpServerOptions options) {
  UniqueFd listener = listen_on(host, port, port_);
  loop_ = std::make_unique<Loop>(std::move(listener), options, routes_);
}

HttpServer::~HttpServer() {
  loop_->stop.request_stop();
  if (thread_.joinable()) thread_.join();
  // Every answer still being made is cancelled, then the workers are waited for.
  loop_->connections.clear();
  loop_->pool.stop();
}

void HttpServer::route(const std::string& path, Handler handler, Room room) {
  routes_[path] = Route{std::move(handler), room, nullptr};
}

void HttpServer::route_off_loop(const std::string& path, AnswerHandler handler) {
  routes_[path] = Route{nullptr, Room::shared, std::move(handler)};
}

const HttpServerCounts& HttpServer::counts() const { return loop_->counts; }

void HttpServer::use_web(std::shared_ptr<const TlsServerContext> tls,
                         std::shared_ptr<BasicAuth> login) {
  // A turn is short (one step per connection); this bound is only for a
  // server whose thread has ended. Past it, the server's thread takes the
  // new web config at its next turn and may free the old one itself.
  constexpr auto kTakenWithin = std::chrono::seconds(2);
  Loop& loop = *loop_;
  // Declared before the lock: freed after it is let go.
  std::vector<Loop::Offer> replaced;
  std::uint64_t number = 0;
  {
    MutexLock lock(loop.web_mutex);
    number = loop.offered.number + 1;
    replaced.push_back(
        std::exchange(loop.offered, Loop::Offer{std::move(tls), std::move(login), number}));
  }
  if (thread_.joinable()) loop.wake_up();
  MutexLock lock(loop.web_mutex);
  if (thread_.joinable()) {
    lock.wait_for(loop.web_taken, kTakenWithin, [&loop, number]() REQUIRES(loop.web_mutex) {
      return loop.offer_taken >= number;
    });
  }
  std::move(loop.handed_back.begin(), loop.handed_back.end(), std::back_inserter(replaced));
  loop.handed_back.clear();
}

HttpServer::WebInUse HttpServer::web_in_use() const {
  MutexLock lock(loop_->web_mutex);
  return {loop_->offered.tls != nullptr, loop_->offered.login != nullptr};
}

void HttpServer::start() {
  Loop* loop = loop_.get();
  thread_ = std::thread([loop] { loop->run(); });
}

}  // namespace smd::metrics
