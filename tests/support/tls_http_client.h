#pragma once

// A TLS client for the listener's tests, on OpenSSL's C API: trusts one CA,
// checks the listener's certificate for 127.0.0.1, shows a client
// certificate when given one, and sends one request as written.
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/unique_fd.h"
#include "support/raw_http_client.h"
#include "support/test_certificates.h"

namespace tls_http {

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SessionFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

class Client {
 public:
  // Connects to 127.0.0.1:port and shakes hands; connected() says whether
  // that worked. Every wait is bounded by `bound`.
  Client(int port, const std::string& ca_file,
         const std::optional<CertificateFiles>& identity = std::nullopt,
         std::chrono::seconds bound = std::chrono::seconds(20))
      : context_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION);
    if (SSL_CTX_load_verify_locations(context_.get(), ca_file.c_str(), nullptr) != 1) {
      throw std::runtime_error("cannot load " + ca_file);
    }
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    if (identity &&
        (SSL_CTX_use_certificate_chain_file(context_.get(), identity->cert.c_str()) != 1 ||
         SSL_CTX_use_PrivateKey_file(context_.get(), identity->key.c_str(), SSL_FILETYPE_PEM) !=
             1)) {
      throw std::runtime_error("cannot load " + identity->cert);
    }
    fd_ = raw_http::connect_to(port);
    if (!fd_) return;
    timeval limit{static_cast<time_t>(bound.count()), 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), fd_.get());
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), "127.0.0.1");
    ERR_clear_error();
    connected_ = SSL_connect(ssl_.get()) == 1;
  }

  bool connected() const { return connected_; }

  // The listener's certificate as this connection got it: its serial in
  // hex ("02") and its subject ("CN=listener"); "" without one.
  std::string peer_serial() const {
    X509* peer = connected_ ? SSL_get0_peer_certificate(ssl_.get()) : nullptr;
    if (peer == nullptr) return "";
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(peer), nullptr);
    char* hex = number == nullptr ? nullptr : BN_bn2hex(number);
    const std::string serial = hex == nullptr ? "" : hex;
    OPENSSL_free(hex);
    BN_free(number);
    return serial;
  }
  std::string peer_subject() const {
    X509* peer = connected_ ? SSL_get0_peer_certificate(ssl_.get()) : nullptr;
    if (peer == nullptr) return "";
    char line[256];
    return X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof line);
  }

  // Sends `request` whole; false when the connection is gone.
  bool send(const std::string& request) {
    if (!connected_) return false;
    ERR_clear_error();
    return SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) ==
           static_cast<int>(request.size());
  }

  // The answer until the server closed or one whole answer was in; "" when
  // none came (a refused client certificate, a cut connection).
  std::string answer() {
    std::string text;
    char buffer[16384];
    std::size_t whole = 0;  // the answer's size, once its head is in
    while (connected_) {
      ERR_clear_error();
      const int got = SSL_read(ssl_.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
      if (whole == 0) whole = size_from_head(text);
      if (whole != 0 && text.size() >= whole) break;
    }
    return text;
  }

  std::string get(const std::string& path, const std::string& authorization = "") {
    if (!send(request(path, authorization))) return "";
    return answer();
  }

  static std::string request(const std::string& path, const std::string& authorization = "") {
    std::string text = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!authorization.empty()) text += "Authorization: " + authorization + "\r\n";
    return text + "\r\n";
  }

  // Whether answer bytes are in now, without waiting: what else the socket
  // holds (TLS 1.3's session tickets after the handshake) is taken and
  // does not count.
  bool answer_waiting() {
    if (!connected_) return false;
    if (SSL_pending(ssl_.get()) > 0) return true;
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    char byte = 0;
    ERR_clear_error();
    const bool waiting = SSL_peek(ssl_.get(), &byte, 1) > 0;
    ::fcntl(fd_.get(), F_SETFL, flags);
    return waiting;
  }

 private:
  // Head and body by the head's Content-Length; 0 while the head is not whole.
  static std::size_t size_from_head(const std::string& text) {
    const auto end = text.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    const auto length = text.find("\r\nContent-Length: ");
    if (length == std::string::npos || length > end) return 0;
    return end + 4 + std::stoul(text.substr(length + 18));
  }

  std::unique_ptr<SSL_CTX, ContextFree> context_;
  smd::base::UniqueFd fd_;
  std::unique_ptr<SSL, SessionFree> ssl_;
  bool connected_ = false;
};

// "Basic BASE64(user:password)", as a client sends it.
inline std::string basic(const std::string& user, const std::string& password) {
  const std::string both = user + ":" + password;
  std::string encoded(4 * ((both.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(both.data()),
                                static_cast<int>(both.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return "Basic " + encoded;
}

// A bcrypt hash of `password` at `cost` (4 is the least: quick tests).
inline std::string bcrypt(const std::string& password, int cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) ==
      nullptr) {
    throw std::runtime_error("crypt_gensalt_rn failed");
  }
  crypt_data data{};
  const char* hash = crypt_r(password.c_str(), salt, &data);
  if (hash == nullptr || hash[0] == '*') throw std::runtime_error("crypt_r failed");
  return hash;
}

}  // namespace tls_http
