#pragma once

#include "metrics/metrics_namespace.h"

// GET /api/v1/history?device=ID&span=1h|1d|1w (the chart's thinned JSON)
// and /api/v1/history.csv?device=ID&span=... (every row of the span, as a
// streamed download), answered on the listener's workers.
namespace smd::metrics {

class HttpServer;
class HistorySource;

// `history` must outlive the server.
void add_history_routes(HttpServer& server, const HistorySource& history);

}  // namespace smd::metrics
