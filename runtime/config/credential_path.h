#pragma once

#include <string>

#include "config/config_namespace.h"

// A file setting may name a systemd credential instead of a path:
// "credential:NAME" is the file NAME in the folder systemd hands the service
// in $CREDENTIALS_DIRECTORY (LoadCredential=NAME:/etc/smd-host/NAME in the
// unit). A service run with DynamicUser= cannot own a file of its own, but
// systemd copies a credential there readable by that user only.
namespace smd::config {

constexpr const char* kCredentialScheme = "credential:";

bool names_credential(const std::string& setting);

// The path of the credential `setting` names ("credential:NAME"), under
// `credentials_directory` (the value of $CREDENTIALS_DIRECTORY, nullptr when
// unset). ConfigError, without the setting's key path, when the directory
// is not set or the name is not a plain file name.
std::string resolve_credential_path(const std::string& setting, const char* credentials_directory);

// The same, from this process's environment.
std::string resolve_credential_path(const std::string& setting);

}  // namespace smd::config
