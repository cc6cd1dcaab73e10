#pragma once

#include <string.h>

#include <string>

namespace smd::base {

// Overwrites a secret (a password, a login header) when the scope ends,
// whichever way it ends, so it does not outlive its use in freed memory.
class SecretWipe {
 public:
  explicit SecretWipe(std::string& secret) : secret_(secret) {}
  ~SecretWipe() { explicit_bzero(secret_.data(), secret_.size()); }
  SecretWipe(const SecretWipe&) = delete;
  SecretWipe& operator=(const SecretWipe&) = delete;

 private:
  std::string& secret_;
};

}  // namespace smd::base
