#pragma once

#include <string>

#include "config/config.h"

// The files publish.mqtt names, checked at start-up so a bad one stops the
// host before any output exists, rather than turning into a retry message
// at the first connection attempt.
namespace smd_runtime {

// tls.caFile, certFile and keyFile must be regular files we can read now.
// ConfigError naming `config_path`, the setting and the file.
void check_tls_files(const MqttConfig& config, const std::string& config_path);

// Reads a password file: a regular file, not readable by every user on the
// machine, holding one line. ConfigError naming `setting` and the file; the
// message never holds the file's content.
std::string read_password_file(const std::string& path, const std::string& setting);

}  // namespace smd_runtime
