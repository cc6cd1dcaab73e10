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
