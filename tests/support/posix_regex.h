#pragma once

#include <regex.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A POSIX extended regular expression (std::regex would do, but GCC 12 warns
// inside it in the sanitizer build, where warnings are errors).
class PosixRegex {
 public:
  explicit PosixRegex(const std::string& pattern) {
    if (regcomp(&compiled_, pattern.c_str(), REG_EXTENDED) != 0) {
      throw std::runtime_error("bad pattern " + pattern);
    }
  }
  ~PosixRegex() { regfree(&compiled_); }
  PosixRegex(const PosixRegex&) = delete;
  PosixRegex& operator=(const PosixRegex&) = delete;

  // Somewhere in `text` (anchor the pattern with ^ and $ for the whole of it).
  bool found_in(const std::string& text) const { return groups(text).has_value(); }

  // The groups of the first match, the whole match first; a group that took
  // no part in it is nullopt. nullopt when there is no match.
  std::optional<std::vector<std::optional<std::string>>> groups(const std::string& text) const {
    std::vector<regmatch_t> found(compiled_.re_nsub + 1);
    if (regexec(&compiled_, text.c_str(), found.size(), found.data(), 0) != 0) return std::nullopt;
    std::vector<std::optional<std::string>> out;
    for (const regmatch_t& m : found) {
      if (m.rm_so < 0) {
        out.emplace_back();
      } else {
        out.emplace_back(text.substr(static_cast<std::size_t>(m.rm_so),
                                     static_cast<std::size_t>(m.rm_eo - m.rm_so)));
      }
    }
    return out;
  }

 private:
  regex_t compiled_;
};
