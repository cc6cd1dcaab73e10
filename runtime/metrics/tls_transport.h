#pragma once

#include <array>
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

// Certificate, key and client checks, loaded at start-up and again by
// each reload. A connection's session keeps the context it shook hands
// with (OpenSSL counts its references), so a context replaced by a reload
// goes once its last connection has.
class TlsServerContext {
 public:
  using Fingerprint = std::array<unsigned char, 32>;

  // ConfigError naming the web config file, the key and what OpenSSL found
  // (a certificate that does not parse, a key of another certificate).
  static std::shared_ptr<TlsServerContext> load(const WebTlsConfig& tls,
                                                const std::string& config_path);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  SSL_CTX* get() const { return context_; }
  // A SHA-256 of what a client sees and is checked against: the chain
  // served, the client CAs, the client check and the least version. The
  // same files load to the same fingerprint, so a reload can tell a
  // renewed certificate from the one in force.
  const Fingerprint& fingerprint() const { return fingerprint_; }
  // The served certificate, for the reload's line: "subject CN=gw-1,
  // serial 0x1A2B, valid until Apr  3 12:00:00 2027 GMT".
  const std::string& certificate() const { return certificate_; }

 private:
  explicit TlsServerContext(SSL_CTX* context) : context_(context) {}
  SSL_CTX* context_;
  Fingerprint fingerprint_{};
  std::string certificate_;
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
