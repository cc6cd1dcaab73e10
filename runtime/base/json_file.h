#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>

// Config and register files are read under one set of strict rules: a size
// cap, bounded nesting (the parser recurses), duplicate keys and trailing
// text refused, errors that name the file and the line and column.
namespace smd::base {

struct JsonFile {
  std::string text;  // kept so later checks can point at a value's position
  Json::Value root;
};

// How much a file may ask of the parser: its size, its nesting (the parser
// recurses) and its number of values (each takes about 100 bytes parsed,
// some 50 times what "0," takes in the file).
struct JsonLimits {
  std::size_t max_bytes;
  unsigned max_depth;
  std::size_t max_values;
};

// `what` names the file in errors ("config file", "register file").
JsonFile read_json_file(const std::string& path, const std::string& what, const JsonLimits& limits);

// "line L, column C: " of a value parsed from `text`, or "" when the value
// did not come from it.
std::string position_in(const std::string& text, const Json::Value& value);

}  // namespace smd::base
