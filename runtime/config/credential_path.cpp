/*
 * Turns a setting of the form credential:NAME into a file path by joining NAME to a credentials
 * folder. names_credential() has to be asked first, since resolving cuts the prefix off by its
 * length without checking that it is there. The name is tested before the folder, so a malformed
 * name is reported even when no folder is set.
 */
#include "config/credential_path.h"

#include <cstdlib>

#include "base/errors.h"

namespace smd::config {

bool names_credential(const std::string& setting) {
  // A search from position 0 backwards can match only at the start, so "/etc/credential:x" stays a
  // plain path.
  return setting.rfind(kCredentialScheme, 0) == 0;
}

std::string resolve_credential_path(const std::string& setting, const char* credentials_directory) {
  const std::string name = setting.substr(std::string(kCredentialScheme).size());
  // systemd's credential names are file names in one folder: a name that
  // could leave it (a slash, "..") would read some other file.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    throw ConfigError("\"" + setting +
                      "\": expected credential:NAME with NAME a file name (no \"/\"), as in the "
                      "unit's LoadCredential=NAME:PATH");
  }
  if (credentials_directory == nullptr || *credentials_directory == '\0') {
    throw ConfigError("\"" + setting +
                      "\" names a systemd credential, but CREDENTIALS_DIRECTORY is not set: run "
                      "smd-host from a unit with LoadCredential=" +
                      name + ":/etc/smd-host/" + name +
                      " (or give the password file's path instead)");
  }
  std::string folder = credentials_directory;
  if (folder.back() != '/') folder += '/';
  return folder + name;
}

std::string resolve_credential_path(const std::string& setting) {
  return resolve_credential_path(setting, std::getenv("CREDENTIALS_DIRECTORY"));
}

}  // namespace smd::config
