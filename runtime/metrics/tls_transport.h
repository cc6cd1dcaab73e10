#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "config/web_config.h"
#include "metrics/metrics_namespace.h"

// The listener's TLS, through OpenSSL, on non-blocking sockets: every call
// returns at once, saying whether it is done or which way the socket must
// be ready before the call is made again, so a handshake that never comes
// costs a slot until its deadline and never the listener's thread.
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace smd::metrics {

// Certificate, key and client checks, loaded once at start-up.
class TlsServerContext {
 public:
  // ConfigError naming the web config file, the key and what OpenSSL found
  // (a certificate that does not parse, a key of another certificate).
  static std::shared_ptr<TlsServerContext> load(const WebTlsConfig& tls,
                                                const std::string& config_path);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  SSL_CTX* get() const { return context_; }

 private:
  explicit TlsServerContext(SSL_CTX* context) : context_(context) {}
  SSL_CTX* context_;
};

// One connection's TLS over a socket it does not own.
class TlsSession {
 public:
  enum class Io { done, want_read, want_write, closed };

  TlsSession(const TlsServerContext& context, int fd);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  Io handshake();
  // `got`/`sent`: the bytes moved when done.
  Io read(char* buffer, std::size_t capacity, std::size_t& got);
  Io write(const char* data, std::size_t size, std::size_t& sent);
  // Bytes OpenSSL has read from the socket but not yet handed out: the
  // socket will not say readable for them.
  bool buffered() const;
  // Says close_notify once, without waiting for the client's.
  void close();

 private:
  Io outcome(int result);
  SSL* ssl_;
};

}  // namespace smd::metrics
