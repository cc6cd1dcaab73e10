#include "base/json_file.h"

#include <fcntl.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/errors.h"

namespace smd::base {

namespace {

// jsoncpp reports "* Line 3, Column 7\n  Syntax error: ..."; the first error
// becomes "line 3, column 7: Syntax error: ...".
std::string first_parse_error(const std::string& errors) {
  int line = 0;
  int column = 0;
  // A report in any other shape is passed on whole, less its trailing spaces and newlines.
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

// Owns the descriptor, so that each throw in read_text after the open still closes it.
struct OpenFile {
  int fd;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { ::close(fd); }
};

// Opened without blocking and checked before reading: a FIFO, a terminal or
// a device would otherwise hang start-up, or never end, with no word why.
std::string read_text(const std::string& path, const std::string& what, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    throw ConfigError(what + " " + path + ": cannot be opened: " + std::strerror(errno) +
                      "; check the path and its permissions");
  }
  const OpenFile file{fd};
  struct stat status {};
  // Examines the open descriptor rather than the path, so the file checked is the one read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &status) != 0) {
    throw ConfigError(what + " " + path + ": cannot be examined: " + std::strerror(errno));
  }
  if (S_ISDIR(status.st_mode)) {
    throw ConfigError(what + " " + path + ": is a directory; name a JSON file");
  }
  if (!S_ISREG(status.st_mode)) {
    const char* kind = S_ISFIFO(status.st_mode)   ? "a FIFO"
                       : S_ISCHR(status.st_mode)  ? "a character device"
                       : S_ISBLK(status.st_mode)  ? "a block device"
                       : S_ISSOCK(status.st_mode) ? "a socket"
                                                  : "not a regular file";
    throw ConfigError(what + " " + path + ": is " + std::string(kind) +
                      ", not a regular file; name a JSON file");
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ConfigError(what + " " + path + ": read error: " + std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so at most one buffer beyond the cap is held in memory; a file of
    // exactly max_bytes is accepted.
    if (text.size() > max_bytes) {
      throw ConfigError(what + " " + path + ": larger than " + std::to_string(max_bytes) +
                        " bytes; is this the right file?");
    }
  }
  return text;
}

std::string line_and_column(const std::string& text, std::size_t offset) {
  int line = 1;
  std::size_t line_begin = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_begin = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_begin + 1);
}

// Calls `visit(i)` for each character of `text` outside its strings, until
// it returns true; the index it stopped at, or npos.
template <typename Visit>
std::size_t outside_strings(const std::string& text, Visit visit) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (visit(i)) {
      return i;
    }
  }
  return std::string::npos;
}

// At least the number of values the text holds: each value but the first
// follows a comma or opens a container's contents.
std::size_t value_count_bound(const std::string& text) {
  std::size_t bound = 1;
  outside_strings(text, [&](std::size_t i) {
    if (text[i] == ',' || text[i] == '[' || text[i] == '{') ++bound;
    return false;
  });
  return bound;
}

// Where the first comment starts, or npos. JSON has no '/' outside a string;
// jsoncpp's strict mode still skips a comment before a key or after a value.
std::size_t first_comment(const std::string& text) {
  return outside_strings(text, [&](std::size_t i) {
    return text[i] == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*');
  });
}

}  // namespace

JsonFile read_json_file(const std::string& path, const std::string& what,
                        const JsonLimits& limits) {
  const unsigned max_depth = limits.max_depth;
  JsonFile file;
  file.text = read_text(path, what, limits.max_bytes);
  const std::size_t comment = first_comment(file.text);
  if (comment != std::string::npos) {
    throw ConfigError(what + " " + path + ": " + line_and_column(file.text, comment) +
                      ": comments are not allowed: the file is strict JSON");
  }
  if (value_count_bound(file.text) > limits.max_values) {
    throw ConfigError(what + " " + path + ": more than " + std::to_string(limits.max_values) +
                      " JSON values; the file is larger than any it is meant to hold");
  }

  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["stackLimit"] = max_depth;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  bool parsed = false;
  try {
    parsed =
        reader->parse(file.text.data(), file.text.data() + file.text.size(), &file.root, &errors);
  } catch (const Json::Exception&) {
    // The strict reader throws, rather than reports, when nesting is too deep.
    throw ConfigError(what + " " + path + ": JSON nested deeper than " + std::to_string(max_depth) +
                      " levels");
  }
  if (!parsed) throw ConfigError(what + " " + path + ": " + first_parse_error(errors));
  return file;
}

std::string position_in(const std::string& text, const Json::Value& value) {
  const auto offset = static_cast<std::size_t>(value.getOffsetStart());
  // An offset past the end cannot belong to this text and would make line_and_column read out of
  // bounds.
  if (offset > text.size()) return std::string();
  return line_and_column(text, offset) + ": ";
}

}  // namespace smd::base
