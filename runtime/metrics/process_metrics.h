#pragma once

#include "metrics/metrics_namespace.h"

namespace smd::base {
class MetricRegistry;
}  // namespace smd::base

namespace smd::metrics {

// Adds the process metrics Prometheus's client libraries export by default,
// read from /proc at every scrape: process_start_time_seconds,
// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_threads. A value /proc does not give is left out of that scrape.
void collect_process_metrics(MetricRegistry& registry);

}  // namespace smd::metrics
