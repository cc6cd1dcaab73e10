#include "metrics/tls_transport.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include "base/errors.h"
#include "config/mqtt_files.h"

namespace smd::metrics {

namespace {

// A PEM private key, RSA 8192 included, is well under this.
constexpr std::size_t kMaxKeyFileBytes = 64u << 10;

// OpenSSL's reasons for the last failure on this thread, oldest first.
std::string openssl_reasons() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    text += (text.empty() ? "" : "; ") + std::string(line);
  }
  return text.empty() ? "no reason given" : text;
}

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

void load_key(SSL_CTX* context, const WebTlsConfig& tls, const std::string& where) {
  std::string pem = read_private_file(tls.key_file, where + ".key_file", kMaxKeyFileBytes);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key =
      bio == nullptr ? nullptr : PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  explicit_bzero(pem.data(), pem.size());
  if (key == nullptr) {
    throw ConfigError(where + ".key_file: " + tls.key_file +
                      ": not an unencrypted PEM private key (" + openssl_reasons() + ")");
  }
  const bool used = SSL_CTX_use_PrivateKey(context, key) == 1;
  EVP_PKEY_free(key);
  if (!used || SSL_CTX_check_private_key(context) != 1) {
    throw ConfigError(where + ".key_file: " + tls.key_file + ": not the key of " + tls.cert_file +
                      " (" + openssl_reasons() + ")");
  }
}

void load_client_checks(SSL_CTX* context, const WebTlsConfig& tls, const std::string& where) {
  if (tls.client_auth == ClientAuth::none) {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    return;
  }
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(tls.client_ca_file.c_str());
  if (names == nullptr ||
      SSL_CTX_load_verify_locations(context, tls.client_ca_file.c_str(), nullptr) != 1) {
    if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
    throw ConfigError(where + ".client_ca_file: " + tls.client_ca_file +
                      ": no PEM certificate in it (" + openssl_reasons() + ")");
  }
  SSL_CTX_set_client_CA_list(context, names);  // takes `names`
  int mode = SSL_VERIFY_PEER;
  if (tls.client_auth == ClientAuth::require_and_verify) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(context, mode, nullptr);
  // A resumed session skips the certificate: it must be one this listener
  // made, for these client checks.
  static const unsigned char kSessionContext[] = "smd-host listener";
  SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// connection the client reset; this one sends with MSG_NOSIGNAL, so a
// client that hangs up costs its connection and never the process.
int socket_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(static_cast<int>(BIO_get_fd(bio, nullptr)), data,
                           static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int socket_read(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n =
      ::recv(static_cast<int>(BIO_get_fd(bio, nullptr)), buffer, static_cast<std::size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// The descriptor is kept in the BIO's own slot (BIO_C_SET_FD/GET_FD), as
// the socket BIO keeps it; the connection closes it, never the BIO.
long socket_control(BIO* bio, int command, long number, void* pointer) {
  switch (command) {
    case BIO_C_SET_FD:
      BIO_set_data(bio,
                   reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(pointer))));
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD: {
      const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
      if (pointer != nullptr) *static_cast<int*>(pointer) = fd;
      return fd;
    }
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      (void)number;
      return 0;
  }
}

const BIO_METHOD* unsignalled_socket() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "smd-host socket");
    BIO_meth_set_write(m, socket_write);
    BIO_meth_set_read(m, socket_read);
    BIO_meth_set_ctrl(m, socket_control);
    return m;
  }();
  return method;
}

}  // namespace

std::shared_ptr<TlsServerContext> TlsServerContext::load(const WebTlsConfig& tls,
                                                         const std::string& config_path) {
  const std::string where = "web config " + config_path + ": tls_server_config";
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_server_method()));
  if (!context) throw ConfigError(where + ": cannot set up TLS (" + openssl_reasons() + ")");
  SSL_CTX* raw = context.get();
  SSL_CTX_set_min_proto_version(
      raw, tls.min_version == TlsVersion::tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  // Renegotiation would let a client restart the costly part at will.
  SSL_CTX_set_options(
      raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Answers are written in steps from a buffer that may move between them.
  SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_use_certificate_chain_file(raw, tls.cert_file.c_str()) != 1) {
    throw ConfigError(where + ".cert_file: " + tls.cert_file + ": no PEM certificate in it (" +
                      openssl_reasons() + ")");
  }
  load_key(raw, tls, where);
  load_client_checks(raw, tls, where);
  return std::shared_ptr<TlsServerContext>(new TlsServerContext(context.release()));
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(context_); }

TlsSession::TlsSession(const TlsServerContext& context, int fd) : ssl_(SSL_new(context.get())) {
  BIO* bio = ssl_ == nullptr ? nullptr : BIO_new(unsignalled_socket());
  if (bio == nullptr) {
    SSL_free(ssl_);
    throw TransportError("cannot start TLS on a connection (" + openssl_reasons() + ")");
  }
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl_, bio, bio);  // the session owns the BIO now
  SSL_set_accept_state(ssl_);
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

TlsSession::Io TlsSession::outcome(int result) {
  if (result > 0) return Io::done;
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Io::want_read;
    case SSL_ERROR_WANT_WRITE:
      return Io::want_write;
    default:
      // A failed handshake, a bad record, a reset: this connection is over.
      ERR_clear_error();
      return Io::closed;
  }
}

TlsSession::Io TlsSession::handshake() {
  // The error queue is the thread's: a stale entry would read as this call's.
  ERR_clear_error();
  return outcome(SSL_do_handshake(ssl_));
}

TlsSession::Io TlsSession::read(char* buffer, std::size_t capacity, std::size_t& got) {
  ERR_clear_error();
  got = 0;
  const int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)));
  const Io io = outcome(n);
  if (io == Io::done) got = static_cast<std::size_t>(n);
  return io;
}

TlsSession::Io TlsSession::write(const char* data, std::size_t size, std::size_t& sent) {
  ERR_clear_error();
  sent = 0;
  const int n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  const Io io = outcome(n);
  if (io == Io::done) sent = static_cast<std::size_t>(n);
  return io;
}

bool TlsSession::buffered() const { return SSL_has_pending(ssl_) == 1; }

void TlsSession::close() {
  ERR_clear_error();
  if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace smd::metrics
