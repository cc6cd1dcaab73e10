#pragma once

// The sim layer names what the layers below it declare without qualifying
// them; nothing from a layer above is reachable this way.
namespace smd::base {}

namespace smd::sim {

using namespace smd::base;

}  // namespace smd::sim
