/*
 * Turns the YAML web config into a checked WebConfig, or stops with a ConfigError at the first
 * problem. read_web_config loads the text with a size bound, parses it and walks the top map with
 * each_entry, whose callback passes the two known sections to read_tls and read_users; these walk
 * their own maps the same way. One Refusal, built from the file's path, travels down through the
 * calls so that messages can name file and key. Rules that link several keys are checked after a
 * walk ends, because keys may come in any order.
 */
#include "config/web_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "base/errors.h"
#include "config/credential_path.h"
#include "config/mqtt_files.h"

namespace smd::config {

namespace {

// A web config is a few lines; anything this large is some other file.
constexpr std::size_t kMaxWebConfigBytes = 1u << 20;
// A PEM private key, RSA 8192 included, is well under this.
constexpr std::size_t kMaxKeyFileBytes = 64u << 10;

// Each step of bcrypt's cost doubles its time: 14 is about a second on a
// gateway's CPU, per first login, and a stop waits for the one running.
constexpr int kMaxBcryptCost = 14;

// Used only for the text of the unknown-key message; the if chain in read_tls decides what is
// accepted. A key added there must be added here too, or the message will leave it out.
constexpr const char* kKnownTlsKeys[] = {"cert_file", "key_file", "client_ca_file",
                                         "client_auth_type", "min_version"};

// Carries the file's path so that the helpers can refuse a value without being told which file it
// came from. Both refusing methods are [[noreturn]], which lets functions such as version_of end
// in a refusal with no return value after it.
class Refusal {
 public:
  explicit Refusal(std::string path) : path_(std::move(path)) {}
  [[noreturn]] void at(const std::string& key, const std::string& why) const {
    throw ConfigError("web config " + path_ + ": " + key + ": " + why);
  }
  [[noreturn]] void whole(const std::string& why) const {
    throw ConfigError("web config " + path_ + ": " + why);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The file's text, read with a bound: a FIFO or a device named by mistake
// neither hangs start-up nor fills the memory.
std::string read_text(const std::string& path, const Refusal& refuse) {
  // O_NONBLOCK lets the open of a FIFO return even with no writer, so that the fstat check below
  // gets to refuse it. O_NOCTTY keeps a terminal named here from becoming the process's
  // controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Copied at once, since later library calls may overwrite errno.
    const int error = errno;
    refuse.whole(std::strerror(error));
  }
  // The refusals below leave by exception, so the descriptor is closed by a destructor rather than
  // at each exit.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) refuse.whole("not a regular file");
  // Checked before the buffer is allocated, so the file's size cannot ask for more than the limit.
  // A file of exactly 1048576 bytes still passes.
  if (static_cast<std::size_t>(info.st_size) > kMaxWebConfigBytes) {
    refuse.whole("larger than " + std::to_string(kMaxWebConfigBytes) +
                 " bytes: not a web config file?");
  }
  // The size fstat saw is also the most that is read: bytes appended meanwhile are left out, and
  // the loop always ends.
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    // A signal that interrupts the read before any byte arrives is no failure; the same range is
    // asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      refuse.whole(std::strerror(error));
    }
    // The file became shorter after fstat. The resize below then cuts the unread tail, which would
    // otherwise reach the parser as NUL bytes.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// A map's entries in file order, each key once: YAML parsers differ on a
// repeated key, so one is refused rather than guessed.
void each_entry(const YAML::Node& map, const std::string& where, const Refusal& refuse,
                const std::function<void(const std::string&, const YAML::Node&)>& take) {
  if (!map.IsMap()) refuse.at(where, "expected a map of keys and values");
  std::set<std::string> seen;
  for (const auto& entry : map) {
    if (!entry.first.IsScalar()) refuse.at(where, "expected plain keys");
    const std::string key = entry.first.Scalar();
    // At the top level `where` is empty and the path is the bare key; below it the parts are
    // joined, as in "tls_server_config.cert_file".
    const std::string path = where.empty() ? key : where + "." + key;
    // insert() reports false in `second` when the key is already in the set, so a repeat is
    // refused before `take` sees it. The callbacks can therefore assign without looking for an
    // earlier value.
    if (!seen.insert(key).second) refuse.at(path, "given twice");
    take(key, entry.second);
  }
}

// A key written with no value is a null node, not a scalar, and is refused here just like an empty
// string, a list or a map. Callers can thus take an empty field to mean that the key was not
// given.
std::string scalar(const YAML::Node& node, const std::string& path, const Refusal& refuse) {
  if (!node.IsScalar() || node.Scalar().empty()) refuse.at(path, "expected a non-empty text");
  return node.Scalar();
}

// "$2b$10$" and 53 characters of bcrypt's base-64 alphabet (22 of salt, 31
// of hash): the form crypt() makes and htpasswd -B writes. $2a$ and $2y$
// are the same algorithm under older names.
bool is_bcrypt(const std::string& hash) {
  // The length is tested first, so the fixed indexes used here and below are in range.
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$')
    return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (!std::isdigit(static_cast<unsigned char>(hash[4])) ||
      !std::isdigit(static_cast<unsigned char>(hash[5])))
    return false;
  // The two digits as a number: "$2b$10$" has '1' at index 4 and '0' at index 5, giving 10. The
  // range 4 to 31 is what bcrypt itself defines; the lower limit of this listener is applied in
  // read_users.
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  static const std::string alphabet =
      "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The search starts after the seven-character prefix, so it covers the remaining 53 characters,
  // index 7 to 59.
  return hash.find_first_not_of(alphabet, 7) == std::string::npos;
}

// Maps the exporters' names, matched exactly and with case, to the modes offered here. The two
// names that ask for a certificate without verifying it get a message of their own, so they are
// not mistaken for a typing error.
ClientAuth client_auth_of(const std::string& value, const std::string& path,
                          const Refusal& refuse) {
  if (value == "NoClientCert") return ClientAuth::none;
  if (value == "VerifyClientCertIfGiven") return ClientAuth::verify_if_given;
  if (value == "RequireAndVerifyClientCert") return ClientAuth::require_and_verify;
  if (value == "RequestClientCert" || value == "RequireAnyClientCert") {
    refuse.at(path, value +
                        " takes a client certificate without checking who signed it, so it "
                        "proves nothing about the client: use RequireAndVerifyClientCert (or "
                        "VerifyClientCertIfGiven) with a client_ca_file");
  }
  refuse.at(path, "\"" + value +
                      "\": expected NoClientCert, VerifyClientCertIfGiven or "
                      "RequireAndVerifyClientCert");
}

// Accepts the exact names TLS12 and TLS13. The older versions are recognised only to explain why
// they are refused.
TlsVersion version_of(const std::string& value, const std::string& path, const Refusal& refuse) {
  if (value == "TLS12") return TlsVersion::tls12;
  if (value == "TLS13") return TlsVersion::tls13;
  if (value == "TLS10" || value == "TLS11") {
    refuse.at(path, value +
                        " is not offered: TLS 1.0 and 1.1 are withdrawn (RFC 8996); use "
                        "TLS12 or TLS13");
  }
  refuse.at(path, "\"" + value + "\": expected TLS12 or TLS13");
}

// A key file may name a systemd credential, as the broker's password file may.
std::string key_path_of(const std::string& setting, const std::string& path,
                        const Refusal& refuse) {
  if (!names_credential(setting)) return setting;
  try {
    return resolve_credential_path(setting);
  } catch (const ConfigError& e) {
    // Rethrown through Refusal so that the message also names the web config and the key that held
    // the credential name.
    refuse.at(path, e.what());
  }
}

// Collects the section's keys first, then checks how they fit together, and touches the
// certificate files last. A contradiction between settings is thus reported before an unreadable
// file.
WebTlsConfig read_tls(const YAML::Node& node, const Refusal& refuse) {
  const std::string where = "tls_server_config";
  WebTlsConfig tls;
  // client_auth reads `none` both when the key is absent and when it says NoClientCert; this flag
  // lets the message further down tell the two apart.
  bool auth_given = false;
  each_entry(node, where, refuse, [&](const std::string& key, const YAML::Node& value) {
    const std::string path = where + "." + key;
    if (key == "cert_file") {
      tls.cert_file = scalar(value, path, refuse);
    } else if (key == "key_file") {
      tls.key_file = key_path_of(scalar(value, path, refuse), path, refuse);
    } else if (key == "client_ca_file") {
      tls.client_ca_file = scalar(value, path, refuse);
    } else if (key == "client_auth_type") {
      tls.client_auth = client_auth_of(scalar(value, path, refuse), path, refuse);
      auth_given = true;
    } else if (key == "min_version") {
      tls.min_version = version_of(scalar(value, path, refuse), path, refuse);
    } else {
      std::string known;
      for (const char* k : kKnownTlsKeys) known += (known.empty() ? "" : ", ") + std::string(k);
      refuse.at(path, "not a key this listener reads (it reads " + known + ")");
    }
  });
  if (tls.cert_file.empty()) refuse.at(where + ".cert_file", "missing: the listener's certificate");
  if (tls.key_file.empty()) refuse.at(where + ".key_file", "missing: the certificate's key");
  // Verification and a CA file must come together. Without the CA there is nothing to check
  // against, and a CA with no verification would look like protection while checking no client, so
  // each half alone is refused.
  const bool verifies = tls.client_auth != ClientAuth::none;
  if (verifies && tls.client_ca_file.empty()) {
    refuse.at(where + ".client_ca_file",
              "missing: client_auth_type checks client certificates against it");
  }
  if (!verifies && !tls.client_ca_file.empty()) {
    refuse.at(where + ".client_auth_type",
              std::string(auth_given ? "NoClientCert" : "not given (NoClientCert)") +
                  " with a client_ca_file checks no client: set RequireAndVerifyClientCert");
  }
  check_readable_file(tls.cert_file, "web config " + refuse.path() + ": " + where + ".cert_file");
  if (!tls.client_ca_file.empty()) {
    check_readable_file(tls.client_ca_file,
                        "web config " + refuse.path() + ": " + where + ".client_ca_file");
  }
  // The key is read only to find out now whether it can be read within the size limit; the config
  // keeps just its path. The buffer is wiped with explicit_bzero because a plain memset on a
  // string about to die may be optimised away.
  std::string key = read_private_file(
      tls.key_file, "web config " + refuse.path() + ": " + where + ".key_file", kMaxKeyFileBytes);
  explicit_bzero(key.data(), key.size());
  return tls;
}

// Returns at least one user or refuses: a section that is present but empty would otherwise look
// the same as no section, which means no login.
std::map<std::string, std::string> read_users(const YAML::Node& node, const Refusal& refuse) {
  const std::string where = "basic_auth_users";
  std::map<std::string, std::string> users;
  each_entry(node, where, refuse, [&](const std::string& user, const YAML::Node& value) {
    const std::string path = where + "." + user;
    // Basic credentials are "user:password": a colon cannot be in a name.
    if (user.empty() || user.find_first_of(":\r\n") != std::string::npos) {
      refuse.at(path, "a user name may not hold \":\" or a line break");
    }
    const std::string hash = scalar(value, path, refuse);
    if (!is_bcrypt(hash)) {
      refuse.at(path,
                "not a bcrypt hash (expected $2b$COST$ and 53 characters, as htpasswd -nBC "
                "10 USER prints after the colon); the password itself is never kept here");
    }
    // is_bcrypt has already proved that both characters are digits. A hash of cost 15 to 31 is
    // well formed but still refused below, as above kMaxBcryptCost.
    const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost > kMaxBcryptCost) {
      refuse.at(path, "bcrypt cost " + std::to_string(cost) + " is above " +
                          std::to_string(kMaxBcryptCost) +
                          ": each first login would take many seconds, and a stop waits for one; "
                          "10 to 12 is usual (htpasswd -nBC 10 USER)");
    }
    users[user] = hash;
  });
  if (users.empty()) refuse.at(where, "no users: leave the key out for no login");
  return users;
}

}  // namespace

WebConfig read_web_config(const std::string& path) {
  const Refusal refuse(path);
  WebConfig config;
  config.path = path;
  YAML::Node root;
  try {
    root = YAML::Load(read_text(path, refuse));
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from 0, so 1 is added to give the number an editor shows.
    refuse.whole("not YAML: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  // A file with nothing in it, or only comments, parses to a null node. It is tested before IsMap
  // so that it gets its own message.
  if (root.IsNull()) {
    refuse.whole(
        "empty: give tls_server_config, basic_auth_users or both (or leave --web-config "
        "out)");
  }
  // each_entry would refuse this too, but with an empty `where` its message would name no key.
  if (!root.IsMap()) refuse.whole("expected a map of keys (tls_server_config, basic_auth_users)");
  each_entry(root, "", refuse, [&](const std::string& key, const YAML::Node& value) {
    if (key == "tls_server_config") {
      config.tls = read_tls(value, refuse);
    } else if (key == "basic_auth_users") {
      config.basic_auth_users = read_users(value, refuse);
    } else {
      refuse.at(key,
                "not a key this listener reads (it reads tls_server_config and "
                "basic_auth_users)");
    }
  });
  // Has to wait for the end of the walk, since basic_auth_users may stand before tls_server_config
  // in the file.
  if (!config.basic_auth_users.empty() && !config.tls) {
    refuse.at("basic_auth_users",
              "without tls_server_config every password would cross the network in the clear: "
              "add tls_server_config");
  }
  return config;
}

// Builds the text from the parts that are set: TLS 1.2 with required client certificates and two
// users gives "TLS 1.2 or later, client certificates required, login for 2 users". With neither
// section it is "no TLS".
std::string describe(const WebConfig& config) {
  std::string text;
  if (config.tls) {
    text = config.tls->min_version == TlsVersion::tls13 ? "TLS 1.3" : "TLS 1.2 or later";
    switch (config.tls->client_auth) {
      case ClientAuth::none:
        break;
      case ClientAuth::verify_if_given:
        text += ", client certificates verified when given";
        break;
      case ClientAuth::require_and_verify:
        text += ", client certificates required";
        break;
    }
  } else {
    text = "no TLS";
  }
  if (!config.basic_auth_users.empty()) {
    const std::size_t n = config.basic_auth_users.size();
    text += ", login for " + std::to_string(n) + (n == 1 ? " user" : " users");
  }
  return text;
}

}  // namespace smd::config
