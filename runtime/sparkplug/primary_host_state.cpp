/*
 * Turns the text of a STATE message into a checked online flag and timestamp, and keeps the newest
 * state by that timestamp. Parsing throws at the first thing it finds wrong, so a caller gets a
 * whole state or an exception. The watch compares timestamps alone and takes no lock.
 */
#include "sparkplug/primary_host_state.h"

#include <json/json.h>

#include <memory>
#include <string>

#include "sparkplug/sparkplug_error.h"

namespace smd::sparkplug {
namespace {

// A STATE message is a few dozen bytes; anything far longer is not one.
constexpr std::size_t kMaxStateBytes = 4096;

[[noreturn]] void refuse(const std::string& why) {
  throw SparkplugError("STATE message refused: " + why);
}

}  // namespace

PrimaryHostState parse_primary_host_state(std::string_view json) {
  if (json.size() > kMaxStateBytes)
    refuse(std::to_string(json.size()) + " bytes is too long for a STATE message");
  Json::CharReaderBuilder builder;
  builder["strictRoot"] = true;
  builder["rejectDupKeys"] = true;
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) {
    refuse("not JSON: " + errors);
  }
  if (!root.isObject()) refuse("expected a JSON object {\"online\": bool, \"timestamp\": ms}");
  // Through a const reference: a non-const operator[] adds what it looks for.
  const Json::Value& message = root;
  const Json::Value& online = message["online"];
  if (!online.isBool()) refuse("\"online\" must be true or false");
  const Json::Value& timestamp = message["timestamp"];
  // Both tests count a real with no fraction as whole: 1000.0 passes, 1.5 fails the first and -1
  // the second.
  if (!timestamp.isIntegral() || !timestamp.isUInt64()) {
    refuse("\"timestamp\" must be a whole number of milliseconds since 1970");
  }
  return {online.asBool(), timestamp.asUInt64()};
}

bool PrimaryHostWatch::accept(const PrimaryHostState& state) {
  // An equal timestamp is accepted: with 100 kept, another 100 replaces it, while 99 returns false
  // and changes nothing.
  if (latest_ && state.timestamp_ms < latest_->timestamp_ms) return false;
  latest_ = state;
  return true;
}

}  // namespace smd::sparkplug
