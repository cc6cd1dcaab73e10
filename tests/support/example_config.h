#pragma once

#include <json/json.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "support/host_config.h"
#include "support/test_paths.h"

// A config of examples/ as shipped, with its plug-in path pointed at the
// plug-in this build made (the file names ../build/qv520.so, which a build in
// any other folder does not have) and each register file at the examples
// folder, so the test does not depend on where the build is.
inline host_config::HostConfig example_config(const std::string& name) {
  const std::string examples = test_paths::source_dir() + "/examples/";
  std::ifstream in(examples + name, std::ios::binary);
  Json::Value root;
  Json::CharReaderBuilder reader;
  std::string errors;
  if (!in || !Json::parseFromStream(reader, in, &root, &errors)) {
    throw std::runtime_error("cannot read the example config " + examples + name + ": " + errors);
  }
  host_config::HostConfig config(test_paths::plugin_path());
  config.root() = root;
  config.root()["plugin"] = test_paths::plugin_path();
  for (Json::Value& entry : config.root()["devices"]) {
    Json::Value& registers = entry["transport"]["registers"];
    if (registers.isString()) registers = examples + registers.asString();
  }
  return config;
}
