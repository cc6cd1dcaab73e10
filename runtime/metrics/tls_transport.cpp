/*
 * Builds a server-side OpenSSL context from the web config's files and runs one non-blocking TLS
 * connection at a time over a descriptor the caller keeps. Loading goes in a fixed order:
 * certificate chain, key, client checks, then the digest and description of what was loaded. A
 * session ties its SSL object to a custom socket BIO, whose retry flags tell OpenSSL when a call
 * merely has to wait. Handshake, read and write pass their results through one function that turns
 * them into done, want_read, want_write or closed, and each empties the thread's error queue
 * first.
 */
#include "metrics/tls_transport.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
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
  // ERR_get_error removes what it returns, so this also leaves the queue empty; two failures come
  // out as "first; second".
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

// Needs the certificate chain in the context already, because the key is checked against that
// certificate.
void load_key(SSL_CTX* context, const WebTlsConfig& tls, const std::string& where) {
  std::string pem = read_private_file(tls.key_file, where + ".key_file", kMaxKeyFileBytes);
  // The BIO reads the string's memory in place, so the string must outlive it and is wiped only
  // after BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key =
      bio == nullptr ? nullptr : PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Wiped before any throw below; a plain memset on a string about to die could be optimised away.
  explicit_bzero(pem.data(), pem.size());
  if (key == nullptr) {
    throw ConfigError(where + ".key_file: " + tls.key_file +
                      ": not an unencrypted PEM private key (" + openssl_reasons() + ")");
  }
  const bool used = SSL_CTX_use_PrivateKey(context, key) == 1;
  // The context holds its own reference once the key is accepted, so this drops ours whether or
  // not it was.
  EVP_PKEY_free(key);
  if (!used || SSL_CTX_check_private_key(context) != 1) {
    throw ConfigError(where + ".key_file: " + tls.key_file + ": not the key of " + tls.cert_file +
                      " (" + openssl_reasons() + ")");
  }
}

void load_client_checks(SSL_CTX* context, const WebTlsConfig& tls, const std::string& where) {
  // Without client checks the CA file is never opened and the trust store stays empty.
  if (tls.client_auth == ClientAuth::none) {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    return;
  }
  // The file is read twice: the names tell a client which CAs are acceptable, while the verify
  // locations fill the store its certificate is checked against.
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(tls.client_ca_file.c_str());
  if (names == nullptr ||
      SSL_CTX_load_verify_locations(context, tls.client_ca_file.c_str(), nullptr) != 1) {
    if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
    throw ConfigError(where + ".client_ca_file: " + tls.client_ca_file +
                      ": no PEM certificate in it (" + openssl_reasons() + ")");
  }
  SSL_CTX_set_client_CA_list(context, names);  // takes `names`
  // SSL_VERIFY_PEER alone asks for a certificate and rejects one that fails verification, but lets
  // in a client that sends none; the extra flag refuses that client too.
  int mode = SSL_VERIFY_PEER;
  if (tls.client_auth == ClientAuth::require_and_verify) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(context, mode, nullptr);
  // A resumed session skips the certificate: it must be one this listener
  // made, for these client checks.
  static const unsigned char kSessionContext[] = "smd-host listener";
  // The terminating NUL is left out, giving 17 bytes of the 32 OpenSSL allows. With peer
  // verification on and no id set, OpenSSL fails clients that try to resume.
  SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// connection the client reset; this one sends with MSG_NOSIGNAL, so a
// client that hangs up costs its connection and never the process.
int socket_write(BIO* bio, const char* data, int size) {
  // A retry flag left from an earlier call would make a real error look like a full socket.
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(static_cast<int>(BIO_get_fd(bio, nullptr)), data,
                           static_cast<std::size_t>(size), MSG_NOSIGNAL);
  // With the flag set, SSL_get_error answers WANT_WRITE and the connection lives on; other errors
  // leave it clear and end as closed.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int socket_read(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n =
      ::recv(static_cast<int>(BIO_get_fd(bio, nullptr)), buffer, static_cast<std::size_t>(size), 0);
  // A recv of 0, the peer's end of stream, sets no retry flag and so ends the connection.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// The descriptor is kept in the BIO's own slot (BIO_C_SET_FD/GET_FD), as
// the socket BIO keeps it; the connection closes it, never the BIO.
long socket_control(BIO* bio, int command, long number, void* pointer) {
  switch (command) {
    case BIO_C_SET_FD:
      // The slot holds the descriptor's value itself, not the address of the caller's int, which
      // may be gone by the next call.
      BIO_set_data(bio,
                   reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(pointer))));
      // OpenSSL refuses reads and writes on a BIO not marked as initialised.
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD: {
      const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
      if (pointer != nullptr) *static_cast<int*>(pointer) = fd;
      return fd;
    }
    // Nothing is buffered here, but OpenSSL flushes during the handshake and takes a result of 0
    // as not finished, so this has to report success.
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      (void)number;
      return 0;
  }
}

struct DigestFree {
  void operator()(EVP_MD_CTX* digest) const { EVP_MD_CTX_free(digest); }
};

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Hashes the DER encoding, so comments or line breaks in the PEM file make no difference. Null is
// skipped because a trust store can hold entries that are not certificates.
void digest_certificate(EVP_MD_CTX* digest, X509* certificate) {
  if (certificate == nullptr) return;
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
  const int size = i2d_X509(certificate, &der);
  if (size <= 0) return;
  EVP_DigestUpdate(digest, der, static_cast<std::size_t>(size));
  OPENSSL_free(der);
}

// Every certificate the context serves or trusts, in the order loaded, and
// the settings that change a handshake: files that load the same give the
// same digest, whatever their timestamps.
TlsServerContext::Fingerprint fingerprint_of(SSL_CTX* context, const WebTlsConfig& tls,
                                             const std::string& where) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    throw ConfigError(where + ": cannot set up SHA-256 (" + openssl_reasons() + ")");
  }
  // The private key is not digested; a new key still shows, because load_key has matched it to the
  // certificate, which carries the public half.
  const int settings[] = {static_cast<int>(tls.min_version), static_cast<int>(tls.client_auth)};
  EVP_DigestUpdate(digest.get(), settings, sizeof settings);
  digest_certificate(digest.get(), SSL_CTX_get0_certificate(context));
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get0_chain_certs(context, &chain);
  // The chain is null or empty when the file holds just the server's own certificate. The context
  // keeps ownership, so nothing is freed here.
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    digest_certificate(digest.get(), sk_X509_value(chain, i));
  }
  STACK_OF(X509_OBJECT)* trusted = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
  for (int i = 0; trusted != nullptr && i < sk_X509_OBJECT_num(trusted); ++i) {
    digest_certificate(digest.get(), X509_OBJECT_get0_X509(sk_X509_OBJECT_value(trusted, i)));
  }
  TlsServerContext::Fingerprint fingerprint{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(digest.get(), fingerprint.data(), &size) != 1) {
    throw ConfigError(where + ": cannot finish SHA-256 (" + openssl_reasons() + ")");
  }
  return fingerprint;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The data belongs to the BIO and has no terminating NUL, so it is copied by length.
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string describe_certificate(X509* certificate) {
  if (certificate == nullptr) return "none";
  std::unique_ptr<BIO, BioFree> subject(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioFree> until(BIO_new(BIO_s_mem()));
  if (!subject || !until) return "(out of memory)";
  X509_NAME_print_ex(subject.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  ASN1_TIME_print(until.get(), X509_get0_notAfter(certificate));
  std::string serial = "?";
  // Serial numbers can be longer than any built-in integer, so the text goes through a BIGNUM:
  // 6699 becomes "0x1A2B". If a conversion fails, "?" stays.
  if (BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr)) {
    if (char* hex = BN_bn2hex(number)) {
      serial = std::string("0x") + hex;
      OPENSSL_free(hex);
    }
    BN_free(number);
  }
  return "subject " + bio_text(subject.get()) + ", serial " + serial + ", valid until " +
         bio_text(until.get());
}

const BIO_METHOD* unsignalled_socket() {
  // Built once, on first use, and shared by every session for the life of the process.
  static BIO_METHOD* method = [] {
    // The descriptor flag marks a BIO that answers the get and set descriptor commands;
    // source/sink marks the end of a BIO chain.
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
  // Leftovers from earlier calls on this thread would otherwise appear in this load's error
  // messages.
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
  const TlsServerContext::Fingerprint fingerprint = fingerprint_of(raw, tls, where);
  std::string certificate = describe_certificate(SSL_CTX_get0_certificate(raw));
  // The constructor is private, which rules out make_shared. From here on the object's destructor
  // frees the context, no longer the unique_ptr.
  std::shared_ptr<TlsServerContext> loaded(new TlsServerContext(context.release()));
  loaded->fingerprint_ = fingerprint;
  loaded->certificate_ = std::move(certificate);
  return loaded;
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(context_); }

TlsSession::TlsSession(const TlsServerContext& context, int fd) : ssl_(SSL_new(context.get())) {
  BIO* bio = ssl_ == nullptr ? nullptr : BIO_new(unsignalled_socket());
  if (bio == nullptr) {
    // A constructor that throws never runs its destructor, so the SSL object is freed by hand;
    // SSL_free accepts null.
    SSL_free(ssl_);
    throw TransportError("cannot start TLS on a connection (" + openssl_reasons() + ")");
  }
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  // Passing one BIO for both directions uses up a single reference, so it is not freed separately.
  SSL_set_bio(ssl_, bio, bio);  // the session owns the BIO now
  SSL_set_accept_state(ssl_);
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

// Must directly follow the SSL call on the same thread, since SSL_get_error also looks at the
// error queue. A recv that gave EAGAIN comes out as want_read; the client's close_notify comes out
// as closed.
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
  // OpenSSL takes an int, so a larger capacity is cut to INT_MAX instead of turning negative; the
  // caller just gets fewer bytes.
  const int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)));
  const Io io = outcome(n);
  if (io == Io::done) got = static_cast<std::size_t>(n);
  return io;
}

TlsSession::Io TlsSession::write(const char* data, std::size_t size, std::size_t& sent) {
  ERR_clear_error();
  sent = 0;
  // Partial writes are on, so done may cover only the first record: of 40000 bytes, sent can be
  // 16384, and the caller goes on from there. After want_read or want_write the same bytes must be
  // offered again.
  const int n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  const Io io = outcome(n);
  if (io == Io::done) sent = static_cast<std::size_t>(n);
  return io;
}

// The held bytes may be an incomplete record, so a read after true can still answer want_read.
bool TlsSession::buffered() const { return SSL_has_pending(ssl_) == 1; }

void TlsSession::close() {
  ERR_clear_error();
  // SSL_shutdown during an unfinished handshake is an error, so such a connection gets no
  // close_notify. The result is ignored, as nothing waits for it.
  if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace smd::metrics
