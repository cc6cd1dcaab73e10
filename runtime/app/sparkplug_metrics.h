#pragma once

// The Sparkplug edge node's figures on /metrics (smd_sparkplug_*).
namespace smd_runtime {

class MetricRegistry;
class EdgeNode;

// `node` must outlive the registry's scrapes.
void collect_sparkplug_metrics(MetricRegistry& registry, const EdgeNode* node);

}  // namespace smd_runtime
