#pragma once

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

// Certificates made at test time with the openssl command-line tool, in a
// folder of the caller's: short-lived EC keys, unencrypted, never reused
// between runs.

struct CertificateFiles {
  std::string cert;
  std::string key;
};

class TestCertificates {
 public:
  explicit TestCertificates(std::string folder) : folder_(std::move(folder)) {}

  // A self-signed certificate authority named `name`: its certificate is
  // CertificateFiles::cert, the caFile a peer trusts.
  CertificateFiles authority(const std::string& name) const {
    const CertificateFiles ca = files(name);
    run("openssl req -x509 " + new_key(ca.key) + " -out " + ca.cert + " -days 2 -subj /CN=" + name);
    return ca;
  }

  // A certificate signed by `ca` for the subject `cn`, with `extensions`
  // (one per line, openssl's extension syntax: subjectAltName=IP:127.0.0.1).
  CertificateFiles issued(const CertificateFiles& ca, const std::string& name,
                          const std::string& cn, const std::string& extensions) const {
    const CertificateFiles issued = files(name);
    const std::string request = folder_ + "/" + name + ".csr";
    const std::string extension_file = folder_ + "/" + name + ".ext";
    std::ofstream(extension_file) << extensions;
    run("openssl req " + new_key(issued.key) + " -out " + request + " -subj /CN=" + cn);
    run("openssl x509 -req -in " + request + " -CA " + ca.cert + " -CAkey " + ca.key +
        " -set_serial " + std::to_string(++serial_) + " -days 2 -out " + issued.cert +
        " -extfile " + extension_file);
    return issued;
  }

 private:
  CertificateFiles files(const std::string& name) const {
    return {folder_ + "/" + name + ".pem", folder_ + "/" + name + ".key"};
  }
  static std::string new_key(const std::string& key) {
    return "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key;
  }
  void run(const std::string& command) const {
    const std::string logged = command + " >>" + folder_ + "/openssl.log 2>&1";
    if (std::system(logged.c_str()) != 0) {
      throw std::runtime_error("openssl failed: " + command + "; see " + folder_ + "/openssl.log");
    }
  }

  std::string folder_;
  mutable int serial_ = 0;
};

// The certificates around a broker whose TLS listener wants a client
// certificate, made fresh in `folder`: our CA with the broker's certificate
// for 127.0.0.1 and a client's, and a CA of someone else.
struct BrokerCertificates {
  explicit BrokerCertificates(const std::string& folder)
      : certificates(folder),
        ours(certificates.authority("smd-test-ca")),
        theirs(certificates.authority("other-ca")),
        broker(certificates.issued(ours, "broker", "127.0.0.1",
                                   "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")),
        client(certificates.issued(ours, "client", "gateway-1", "extendedKeyUsage=clientAuth\n")) {}

  // mosquitto's settings for that listener, showing `server`.
  std::string broker_settings(const CertificateFiles& server) const {
    return "allow_anonymous true\ncafile " + ours.cert + "\ncertfile " + server.cert +
           "\nkeyfile " + server.key + "\nrequire_certificate true\ntls_version tlsv1.2\n";
  }

  TestCertificates certificates;
  CertificateFiles ours, theirs, broker, client;
};
