#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/app_namespace.h"

namespace smd::app {

// Files a run creates while it opens its outputs are removed again when a
// later output is refused, so a refused run leaves nothing behind.
class CreatedOutputs {
 public:
  CreatedOutputs() = default;
  CreatedOutputs(const CreatedOutputs&) = delete;
  CreatedOutputs& operator=(const CreatedOutputs&) = delete;

  // Call before `path` may be created.
  void note(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) created_.push_back(path);
  }
  // Every output is open: the files stay.
  void keep() { created_.clear(); }
  ~CreatedOutputs() {
    std::error_code error;
    for (const std::string& path : created_) std::filesystem::remove(path, error);
  }

 private:
  std::vector<std::string> created_;
};

}  // namespace smd::app
