#pragma once

#include <json/value.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "base/errors.h"
#include "config/config_namespace.h"

namespace smd::config {

// The offset of the first control character in `text` (C0, DEL, or C1 as
// UTF-8), npos if none. A setting ends up in diagnostics, where a newline
// or an escape sequence would split a log line or forge one.
inline std::size_t control_character_at(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return i;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return i;
    }
  }
  return std::string::npos;
}

// `text` with its control characters written as \n, \t or \xNN, for
// messages that quote what the user wrote.
inline std::string printable(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c >= 0x20 && c != 0x7F && !c1) {
      out += text[i];
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      const unsigned char shown = c1 ? static_cast<unsigned char>(text[++i]) : c;
      const char digits[] = "0123456789abcdef";
      out += std::string("\\x") + digits[shown >> 4] + digits[shown & 0xF];
    }
  }
  return out;
}

// One JSON object of the config: typed reads by key, each error naming the
// key's path; finish() refuses the keys nobody asked for.
class Section {
 public:
  Section(const Json::Value& value, std::string path, std::string file)
      : value_(value), path_(std::move(path)), file_(std::move(file)) {
    // Checked once here, since the keyed lookups below need an object.
    if (!value_.isObject()) fail(where(), "expected an object");
  }

  std::string where() const { return path_.empty() ? "(top level)" : path_; }

  // Refuses unknown keys before anything else, so a misspelt key is named
  // as such rather than reported as a missing one.
  void allow_only(std::initializer_list<const char*> keys) {
    for (const char* key : keys) seen_.insert(key);
    finish();
  }

  [[noreturn]] void fail(const std::string& path, const std::string& what) const {
    throw ConfigError("config file " + file_ + ": " + path + ": " + what);
  }
  std::string key_path(const std::string& key) const {
    return path_.empty() ? key : path_ + "." + key;
  }
  bool has(const std::string& key) {
    // Recorded even when the key is absent, which does no harm: finish() walks only the members
    // that exist.
    seen_.insert(key);
    return value_.isMember(key);
  }
  const Json::Value& get(const std::string& key) {
    seen_.insert(key);
    return value_[key];
  }
  const Json::Value& required(const std::string& key) {
    if (!has(key)) fail(key_path(key), "missing");
    return get(key);
  }

  std::int64_t integer_value(const std::string& key, const Json::Value& v, std::int64_t min,
                             std::int64_t max, const char* expected) const {
    if (v.isBool() || !v.isIntegral() || !v.isInt64()) fail(key_path(key), expected);
    const std::int64_t n = v.asInt64();
    if (n < min || n > max) fail(key_path(key), expected);
    return n;
  }
  int integer(const std::string& key, int fallback, int min, int max, const char* expected) {
    if (!has(key)) return fallback;
    return static_cast<int>(integer_value(key, get(key), min, max, expected));
  }
  std::optional<int> optional_integer(const std::string& key, int min, int max,
                                      const char* expected) {
    if (!has(key)) return std::nullopt;
    return static_cast<int>(integer_value(key, get(key), min, max, expected));
  }
  std::string text(const std::string& key, const std::string& fallback) {
    if (!has(key)) return fallback;
    const Json::Value& v = get(key);
    if (!v.isString()) fail(key_path(key), "expected a string");
    std::string value = v.asString();
    // A path or a name is cut at a NUL by every system call it reaches.
    if (value.find('\0') != std::string::npos) fail(key_path(key), "contains a NUL character");
    refuse_control_characters(key, value);
    return value;
  }
  std::string required_text(const std::string& key) {
    required(key);
    std::string value = text(key, "");
    if (value.empty()) fail(key_path(key), "expected a non-empty string");
    return value;
  }
  // A name or key that reaches diagnostics: one line of printable text.
  void refuse_control_characters(const std::string& key, const std::string& value) const {
    const std::size_t at = control_character_at(value);
    if (at == std::string::npos) return;
    const std::size_t length = static_cast<unsigned char>(value[at]) == 0xC2 ? 2 : 1;
    fail(key_path(printable(key)),
         "contains a control character (" + printable(value.substr(at, length)) + " at byte " +
             std::to_string(at) + "); expected one line of printable text");
  }
  bool boolean(const std::string& key, bool fallback) {
    if (!has(key)) return fallback;
    const Json::Value& v = get(key);
    if (!v.isBool()) fail(key_path(key), "expected true or false");
    return v.asBool();
  }
  std::optional<float> number(const std::string& key) {
    if (!has(key)) return std::nullopt;
    const Json::Value& v = get(key);
    if (!v.isNumeric() || v.isBool()) fail(key_path(key), "expected a number");
    const double d = v.asDouble();
    if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) {
      fail(key_path(key), "expected a number in the single-precision range");
    }
    return static_cast<float>(d);
  }

  void finish() const {
    std::string unknown;
    for (const std::string& name : value_.getMemberNames()) {
      if (seen_.count(name) != 0) continue;
      unknown += (unknown.empty() ? "\"" : ", \"") + printable(name) + "\"";
    }
    if (!unknown.empty()) fail(where(), "unknown key " + unknown);
  }

  const std::string& path() const { return path_; }
  const std::string& file() const { return file_; }

 private:
  // Held by reference: the JSON value must outlive the Section.
  const Json::Value& value_;
  std::string path_;
  std::string file_;
  std::set<std::string> seen_;
};

}  // namespace smd::config
