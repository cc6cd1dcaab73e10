/*
 * Registers one collector that turns an edge node's statistics into gauges and counters. Nothing
 * is read at registration: stats() is called when the collector runs, and that run's output comes
 * from the one copy it took. Gauges carry present state, which may fall again, and counters carry
 * running totals.
 */
#include "app/sparkplug_metrics.h"

#include "base/metric_registry.h"
#include "sparkplug/edge_node.h"

namespace smd::app {

void collect_sparkplug_metrics(MetricRegistry& registry, const EdgeNode* node) {
  // The lambda keeps the bare pointer and does not own the node, so the node has to exist for as
  // long as the registry may run this collector.
  registry.add_collector([node](MetricText& out) {
    const EdgeNodeStats s = node->stats();
    out.gauge("smd_sparkplug_connected", "1 while the Sparkplug broker connection is up", {},
              s.connected ? 1 : 0);
    out.gauge("smd_sparkplug_born", "1 while the edge node's NBIRTH stands (a session is born)", {},
              s.born ? 1 : 0);
    // A gauge, since the backlog shrinks as barriers confirm records. The cast to double keeps
    // whole numbers exact up to 2^53.
    out.gauge("smd_sparkplug_unconfirmed_records",
              "Saved records no barrier has confirmed as received by the broker yet", {},
              static_cast<double>(s.unsent));
    out.counter("smd_sparkplug_sessions_total", "Sparkplug sessions the broker accepted", {},
                static_cast<double>(s.sessions));
    out.counter("smd_sparkplug_ddata_sent_total", "DDATA written, repeats after a cut included", {},
                static_cast<double>(s.records_sent));
    out.counter("smd_sparkplug_ddata_historical_total", "DDATA sent as historical", {},
                static_cast<double>(s.historical_sent));
    out.counter("smd_sparkplug_ddata_confirmed_total",
                "DDATA a barrier's acknowledgement confirmed as received", {},
                static_cast<double>(s.records_confirmed));
    out.counter("smd_sparkplug_dropped_records_total",
                "Saved records skipped unsent by publish.sparkplug's outbox bounds", {},
                static_cast<double>(s.records_dropped));
    out.counter("smd_sparkplug_commands_refused_total", "NCMD and DCMD not carried out", {},
                static_cast<double>(s.commands_refused));
    out.counter("smd_sparkplug_rebirths_total", "Rebirth requests carried out", {},
                static_cast<double>(s.rebirths));
  });
}

}  // namespace smd::app
