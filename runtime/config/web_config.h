#pragma once

#include <map>
#include <optional>
#include <string>

#include "config/config_namespace.h"

// The listener's web config file (--web-config): the YAML format the
// Prometheus exporters share, so one file and one habit serve every
// listener on the machine. Only the keys below are read; any other key is
// refused by its path, never ignored.
namespace smd::config {

enum class ClientAuth {
  none,                // NoClientCert
  verify_if_given,     // VerifyClientCertIfGiven
  require_and_verify,  // RequireAndVerifyClientCert
};

enum class TlsVersion { tls12, tls13 };

struct WebTlsConfig {
  std::string cert_file;       // the chain, leaf first (PEM)
  std::string key_file;        // resolved: a credential:NAME is its path
  std::string client_ca_file;  // empty: no client is verified
  ClientAuth client_auth = ClientAuth::none;
  TlsVersion min_version = TlsVersion::tls12;
};

struct WebConfig {
  std::string path;  // the file, for messages
  std::optional<WebTlsConfig> tls;
  // user -> bcrypt hash ("$2b$10$..."); empty: no login asked.
  std::map<std::string, std::string> basic_auth_users;
};

// Reads and checks `path`: every key known, every file named readable now
// (the key file not readable by every user, as the broker's password file),
// every hash a bcrypt hash. ConfigError naming the file and the key's path.
WebConfig read_web_config(const std::string& path);

// "TLS 1.2 or later, client certificates required, 2 users", for check's
// verdict and the start-up line.
std::string describe(const WebConfig& config);

}  // namespace smd::config
