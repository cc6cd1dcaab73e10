/*
 * Checks the files named in MQTT settings by opening them, and reads those that hold a secret. The
 * TLS check opens and closes each file, while read_password_file() goes through
 * read_private_file(), which tests type, permissions and size on the open descriptor before it
 * reads. Problems are thrown as ConfigError with the setting and the path. Content returned on
 * success is not wiped here, so clearing it is up to the caller.
 */
#include "config/mqtt_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/errors.h"

namespace smd::config {

namespace {

// A password file is one short line.
constexpr std::size_t kMaxPasswordBytes = 4096;

void check_readable(const std::string& path, const std::string& setting,
                    const std::string& config_path) {
  check_readable_file(path, "config file " + config_path + ": " + setting);
}

}  // namespace

void check_readable_file(const std::string& path, const std::string& where) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved first, because building the message may allocate and change errno.
    const int error = errno;
    throw ConfigError(where + ": " + path + ": " + std::strerror(error));
  }
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  if (!regular) throw ConfigError(where + ": " + path + ": not a regular file");
}

void check_tls_files(const MqttConfig& config, const std::string& config_path) {
  if (!config.tls) return;
  const MqttTlsConfig& tls = *config.tls;
  if (!tls.ca_file.empty())
    check_readable(tls.ca_file, config.section + ".tls.caFile", config_path);
  // The key is looked at only together with a certificate; an empty key_file then fails, as
  // opening "" does.
  if (!tls.cert_file.empty()) {
    check_readable(tls.cert_file, config.section + ".tls.certFile", config_path);
    check_readable(tls.key_file, config.section + ".tls.keyFile", config_path);
  }
}

std::string read_private_file(const std::string& path, const std::string& setting,
                              std::size_t max_bytes) {
  const std::string where = setting + ": " + path;
  // O_NONBLOCK: a FIFO without a writer must not hang start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    throw ConfigError(where + ": " + std::strerror(error));
  }
  // Closes the descriptor on return and on each throw below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    throw ConfigError(where + ": not a regular file");
  }
  // Only the bits for other users count: 0640 passes, 0644 leaves 4 and is refused.
  if ((info.st_mode & S_IRWXO) != 0) {
    std::ostringstream mode;
    mode << std::oct << (info.st_mode & 07777);
    throw ConfigError(where + ": every user on this machine may read or change it (mode 0" +
                      mode.str() + "); run chmod o-rwx on it");
  }
  if (static_cast<std::size_t>(info.st_size) > max_bytes) {
    throw ConfigError(where + ": larger than " + std::to_string(max_bytes) + " bytes");
  }
  // One byte more than its size: a file that grew since fstat() is cut at
  // the size seen, never read without bound.
  std::string content(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    // A read may return less than asked, so the loop runs to end of file or a full buffer. A
    // 10-byte file gets an 11-byte buffer: one read may bring 10, the next 0.
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      // Earlier rounds may have left part of the secret in the buffer.
      explicit_bzero(content.data(), content.size());
      throw ConfigError(where + ": " + std::strerror(error));
    }
    got += static_cast<std::size_t>(n);
    if (n == 0 || got == content.size()) break;
  }
  // If the file grew, got is one more than the size seen, and the extra byte is wiped and dropped.
  const std::size_t kept = std::min(got, static_cast<std::size_t>(info.st_size));
  explicit_bzero(content.data() + kept, content.size() - kept);
  content.resize(kept);
  return content;
}

std::string read_password_file(const std::string& path, const std::string& setting) {
  const std::string where = setting + ": " + path;
  std::string password = read_private_file(path, setting, kMaxPasswordBytes);
  // Strips one line ending, newline before carriage return, so "pw\r\n" gives "pw"; "pw\n\n" keeps
  // a newline and is refused below.
  if (!password.empty() && password.back() == '\n') password.pop_back();
  if (!password.empty() && password.back() == '\r') password.pop_back();
  const bool one_line = password.find_first_of(std::string("\n\r\0", 3)) == std::string::npos;
  if (password.empty() || !one_line) {
    explicit_bzero(password.data(), password.size());
    // Wiping zeroes the bytes but keeps the length, so empty() still picks the right message.
    throw ConfigError(where + (password.empty() ? ": empty; expected one line holding the password"
                                                : ": expected one line holding the password"));
  }
  return password;
}

}  // namespace smd::config
