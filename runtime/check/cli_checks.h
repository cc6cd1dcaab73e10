#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "check/check_namespace.h"

namespace smd::check {

// A count of 1 or more, refused in words ("--rounds: expected a whole
// number of 1 or more, not "0""), where CLI11's own range check would print
// the limits of a double.
inline CLI::Validator positive_count() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const bool digits = !text.empty() && text.size() <= 19 &&
                            text.find_first_not_of("0123456789") == std::string::npos;
        if (digits && std::stoull(text) >= 1) return {};
        return "expected a whole number of 1 or more, not \"" + text + "\"";
      },
      "N>=1");
}

// A path option given as "" would silently mean its default (no history,
// standard output): refused, so a variable left unset in a unit file or a
// script is seen.
inline CLI::Validator non_empty_path() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (!text.empty()) return {};
        return "expected a path, not an empty text (leave the option out for its default)";
      },
      "");
}

}  // namespace smd::check
