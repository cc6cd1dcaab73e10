#pragma once

#include <cstdlib>
#include <optional>
#include <string>

// The port of `smd-host run --metrics 127.0.0.1:0`, from its start-up line
// "metrics: serving http://127.0.0.1:PORT/metrics" on standard error
// (https with a web config's TLS: `scheme`).
inline std::optional<int> served_port(const std::string& err, const std::string& scheme = "http") {
  const std::string marker = "metrics: serving " + scheme + "://127.0.0.1:";
  const auto at = err.find(marker);
  if (at == std::string::npos) return std::nullopt;
  return std::atoi(err.c_str() + at + marker.size());
}
