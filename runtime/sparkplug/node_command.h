#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sparkplug/sparkplug_namespace.h"

namespace smd::sparkplug {

// What an NCMD asked of the node.
enum class NodeCommandKind {
  kRebirth,      // Node Control/Rebirth set to true
  kUnsupported,  // a well-formed command this node does not carry out
  kMalformed,    // not a Sparkplug B payload at all
};

struct NodeCommandVerdict {
  NodeCommandKind kind = NodeCommandKind::kMalformed;
  // Set on the first command of its kind (other than a rebirth): what to
  // tell the operator once; later ones are only counted.
  std::optional<std::string> first_report;
};

// Reads NCMD payloads and counts those it cannot act on, by kind.
class NodeCommandReader {
 public:
  NodeCommandVerdict read(std::string_view payload);

  std::uint64_t rebirths() const { return rebirths_; }
  std::uint64_t unsupported() const { return unsupported_; }
  std::uint64_t malformed() const { return malformed_; }

 private:
  NodeCommandVerdict unsupported(std::string why);
  NodeCommandVerdict malformed(std::string why);

  std::uint64_t rebirths_ = 0;
  std::uint64_t unsupported_ = 0;
  std::uint64_t malformed_ = 0;
};

}  // namespace smd::sparkplug
