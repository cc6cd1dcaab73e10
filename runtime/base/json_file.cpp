#include "base/json_file.h"

#include <json/reader.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/errors.h"

namespace smd_runtime {

namespace {

// jsoncpp reports "* Line 3, Column 7\n  Syntax error: ..."; the first error
// becomes "line 3, column 7: Syntax error: ...".
std::string first_parse_error(const std::string& errors) {
  int line = 0;
  int column = 0;
  if (std::sscanf(errors.c_str(), "* Line %d, Column %d", &line, &column) != 2) {
    const auto end = errors.find_last_not_of(" \n");
    return errors.substr(0, end == std::string::npos ? 0 : end + 1);
  }
  const std::size_t start = errors.find('\n');
  std::string message = start == std::string::npos ? std::string() : errors.substr(start + 1);
  message.erase(0, message.find_first_not_of(" \t"));
  message = message.substr(0, message.find('\n'));
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + message;
}

std::string read_text(const std::string& path, const std::string& what, std::size_t max_bytes) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    throw ConfigError(what + " " + path + ": is a directory; name a JSON file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ConfigError(what + " " + path + ": cannot be opened: " + std::strerror(errno) +
                      "; check the path and its permissions");
  }
  std::string text;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > max_bytes) {
      throw ConfigError(what + " " + path + ": larger than " + std::to_string(max_bytes) +
                        " bytes; is this the right file?");
    }
  }
  if (in.bad()) throw ConfigError(what + " " + path + ": read error");
  return text;
}

}  // namespace

JsonFile read_json_file(const std::string& path, const std::string& what, std::size_t max_bytes,
                        unsigned max_depth) {
  JsonFile file;
  file.text = read_text(path, what, max_bytes);

  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["stackLimit"] = max_depth;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(file.text.data(), file.text.data() + file.text.size(), &file.root,
                           &errors);
  } catch (const Json::Exception&) {
    // The strict reader throws, rather than reports, when nesting is too deep.
    throw ConfigError(what + " " + path + ": JSON nested deeper than " +
                      std::to_string(max_depth) + " levels");
  }
  if (!parsed) throw ConfigError(what + " " + path + ": " + first_parse_error(errors));
  return file;
}

std::string position_in(const std::string& text, const Json::Value& value) {
  const auto offset = static_cast<std::size_t>(value.getOffsetStart());
  if (offset > text.size()) return std::string();
  int line = 1;
  std::size_t line_begin = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_begin = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_begin + 1) +
         ": ";
}

}  // namespace smd_runtime
