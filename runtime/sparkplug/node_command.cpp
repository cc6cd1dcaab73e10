/*
 * Decides whether an NCMD payload asks for a rebirth, and counts each payload as exactly one of
 * rebirth, unsupported or malformed. The text for the operator comes only with the first
 * unsupported and the first malformed one.
 */
#include "sparkplug/node_command.h"

#include "sparkplug/data_type.h"
#include "sparkplug/payload_builder.h"
#include "sparkplug/sparkplug_payload.pb.h"

namespace smd::sparkplug {
namespace {

using Wire = smd::sparkplug::wire::SparkplugPayload;

// Name, declared type, the field in use and the value must all fit; a rebirth metric set to false
// is treated as unsupported.
bool is_rebirth_request(const Wire::Metric& metric) {
  return metric.name() == kRebirthMetric &&
         metric.datatype() == wire_number(SparkplugDataType::kBoolean) &&
         metric.value_case() == Wire::Metric::kBooleanValue && metric.boolean_value();
}

}  // namespace

NodeCommandVerdict NodeCommandReader::read(std::string_view payload) {
  Wire command;
  if (!command.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return malformed("an NCMD of " + std::to_string(payload.size()) +
                     " bytes is not a Sparkplug B payload; check the host application's encoding");
  }
  // One matching metric anywhere in the payload is enough; the others beside it are then neither
  // carried out nor reported.
  for (const auto& metric : command.metrics()) {
    if (is_rebirth_request(metric)) {
      ++rebirths_;
      return {NodeCommandKind::kRebirth, std::nullopt};
    }
  }
  std::string what = command.metrics_size() == 0
                         ? std::string("an NCMD without metrics")
                         : "an NCMD for \"" + command.metrics(0).name() + "\"";
  return unsupported(what + " was ignored: this node carries out only " + kRebirthMetric +
                     " = true");
}

NodeCommandVerdict NodeCommandReader::unsupported(std::string why) {
  // The old value is tested: the first call sees 0 and returns the text, the second sees 1 and
  // returns none.
  return {NodeCommandKind::kUnsupported,
          unsupported_++ == 0 ? std::optional<std::string>(std::move(why)) : std::nullopt};
}

NodeCommandVerdict NodeCommandReader::malformed(std::string why) {
  return {NodeCommandKind::kMalformed,
          malformed_++ == 0 ? std::optional<std::string>(std::move(why)) : std::nullopt};
}

}  // namespace smd::sparkplug
