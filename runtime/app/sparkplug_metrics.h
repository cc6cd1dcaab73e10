#pragma once

#include "app/app_namespace.h"

// The Sparkplug edge node's figures on /metrics (smd_sparkplug_*).
namespace smd::base {
class MetricRegistry;
}  // namespace smd::base

namespace smd::sparkplug {
class EdgeNode;
}  // namespace smd::sparkplug

namespace smd::app {

// `node` must outlive the registry's scrapes.
void collect_sparkplug_metrics(MetricRegistry& registry, const EdgeNode* node);

}  // namespace smd::app
