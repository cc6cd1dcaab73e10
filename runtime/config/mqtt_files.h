#pragma once

#include <cstddef>
#include <string>

#include "config/config.h"
#include "config/config_namespace.h"

// The files publish.mqtt names, checked at start-up so a bad one stops the
// host before any output exists, rather than turning into a retry message
// at the first connection attempt.
namespace smd::config {

// A file named in a setting must be there and readable by us now, not at
// the first connection, where it would only be a retry message or a failed
// handshake. ConfigError "WHERE: PATH: why".
void check_readable_file(const std::string& path, const std::string& where);

// tls.caFile, certFile and keyFile must be regular files we can read now.
// ConfigError naming `config_path`, the setting and the file.
void check_tls_files(const MqttConfig& config, const std::string& config_path);

// Reads a file that holds a secret (a password, a private key): a regular
// file, not readable by every user on the machine, of at most `max_bytes`.
// ConfigError naming `setting` and the file; the message never holds the
// file's content.
std::string read_private_file(const std::string& path, const std::string& setting,
                              std::size_t max_bytes);

// Reads a password file: a regular file, not readable by every user on the
// machine, holding one line. ConfigError naming `setting` and the file; the
// message never holds the file's content.
std::string read_password_file(const std::string& path, const std::string& setting);

}  // namespace smd::config
