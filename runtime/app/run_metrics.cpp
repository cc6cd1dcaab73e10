/*
 * Turns the counters of a run into metrics text each time the registry is scraped.
 * collect_run_metrics() registers the process metrics and a constant version gauge once, then adds
 * a collector that does the rest per scrape. That collector asks `polled` for the current devices
 * and links, writes the series of each, and then adds the history and broker series if those parts
 * exist. Nothing is cached between scrapes, so devices that are no longer handed over simply stop
 * appearing.
 */
#include "app/run_metrics.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/metric_registry.h"
#include "base/version.h"
#include "metrics/process_metrics.h"
#include "poll/bus_loop.h"
#include "poll/modbus_link.h"
#include "poll/round_stats.h"
#include "publish/mqtt_publisher.h"
#include "status_api/outbox_depth.h"
#include "status_api/run_status.h"
#include "store/history_store.h"
#include "store/history_writer.h"

namespace smd::app {

namespace {

// The causes written out for every device. A cause missing here would have no series, and its
// failures would not show in the metrics.
constexpr FailureCause kCauses[] = {FailureCause::timeout, FailureCause::exception,
                                    FailureCause::crc,     FailureCause::short_answer,
                                    FailureCause::refused, FailureCause::line};
// Breaks the build when kFailureCauses grows and the list above does not. It compares lengths
// only, so a cause listed twice in place of another would still pass.
static_assert(sizeof kCauses / sizeof kCauses[0] == kFailureCauses, "every cause is exported");

// Writes the series of one device, told apart from the other devices' by the data_id label alone.
// `status` may be null.
void collect_device(MetricText& out, const PolledDevice& device,
                    const status_api::RunStatus* status) {
  const RoundStats& stats = device.stats;
  const MetricLabels id{{"data_id", std::to_string(device.config->data_id)}};
  // Buckets first: a round that completes meanwhile then shows in the count
  // taken after them, never in the buckets alone.
  const auto buckets = stats.exported_buckets();
  const double sum = stats.round_time_sum_seconds();
  // One reading serves both the rounds counter and the histogram's count, so the two agree within
  // a scrape even if a round completes meanwhile.
  const std::uint64_t completed = stats.completed();
  out.counter("smd_device_rounds_completed_total", "Poll rounds that published a record", id,
              static_cast<double>(completed));
  // Every cause is written, zeros included, so a series exists before its first failure. The cause
  // label goes on a copy because `id` is used again below without it.
  for (FailureCause cause : kCauses) {
    MetricLabels labels = id;
    labels.emplace_back("cause", failure_cause_label(cause));
    out.counter("smd_device_rounds_failed_total",
                "Poll rounds that failed, by cause (timeout, exception, crc, short, refused, line)",
                labels, static_cast<double>(stats.failed(cause)));
  }
  out.counter("smd_device_timeouts_total", "Requests that got no answer in time, retries included",
              id, static_cast<double>(stats.timeouts()));
  out.counter("smd_device_retries_total", "Requests asked again after a timeout or a CRC error", id,
              static_cast<double>(stats.retries()));
  out.counter("smd_device_busy_answers_total",
              "\"Slave device busy\" answers, each asked again after a pause", id,
              static_cast<double>(stats.busy_answers()));
  out.histogram("smd_device_round_duration_seconds", "Time of the poll rounds that completed", id,
                {RoundStats::kExportedBounds.begin(), RoundStats::kExportedBounds.end()},
                {buckets.begin(), buckets.end()}, sum, completed);
  // A device without a controller counts as offline.
  out.gauge("smd_device_online",
            "1 while the device answers, 0 once reported offline or before "
            "its first round",
            id, device.controller && device.controller->online() ? 1 : 0);
  // Without a run status the timestamp series is left out altogether, while a device that is not
  // watched or has no record yet reports 0.
  if (status == nullptr) return;
  const std::shared_ptr<DeviceStatusBoard> watched = status->status_of(device.config->data_id);
  const auto received = watched ? watched->last_received() : std::nullopt;
  out.gauge("smd_device_last_record_timestamp_seconds",
            "When the latest record arrived, in seconds since 1970 UTC (0 before the first)", id,
            received ? std::chrono::duration<double>(received->time_since_epoch()).count() : 0);
}

}  // namespace

// Strips the first matching prefix: "serial port /dev/ttyUSB0" becomes "/dev/ttyUSB0". Text with
// neither prefix is returned whole. compare() copes with text shorter than the prefix, which then
// just does not match.
std::string bus_label(const ModbusLink& link) {
  const std::string& where = link.where();
  for (const char* prose : {"serial port ", "TCP "}) {
    const std::string prefix = prose;
    if (where.compare(0, prefix.size(), prefix) == 0) return where.substr(prefix.size());
  }
  return where;
}

void collect_run_metrics(MetricRegistry& registry,
                         std::function<void(const ScrapedDevices&)> polled,
                         const HistoryWriter* history, const MqttPublisher* publisher,
                         const status_api::RunStatus* status) {
  collect_process_metrics(registry);
  registry
      .gauge("smd_host_info", "Always 1; the version is in the label",
             {{"version", kSmdHostVersion}})
      .set(1);
  // The collector runs long after this function has returned, so it owns `polled` and copies the
  // pointers instead of capturing anything by reference.
  registry.add_collector([polled = std::move(polled), history, publisher, status](MetricText& out) {
    // This callback writes through a reference to the scrape's `out`, so `polled` has to call it
    // before returning and must not keep it for later.
    polled([&out, status](const std::vector<const PolledDevice*>& devices,
                          const std::vector<const ModbusLink*>& links) {
      for (const PolledDevice* device : devices) collect_device(out, *device, status);
      for (const ModbusLink* link : links) {
        const MetricLabels bus{{"bus", bus_label(*link)}};
        out.gauge("smd_bus_link_up", "1 while the serial port or TCP connection is open", bus,
                  link->connected() ? 1 : 0);
        out.counter("smd_bus_reopenings_total", "Times the line was opened again after the first",
                    bus, static_cast<double>(link->reopenings()));
      }
    });
    // Without a history writer these series are absent instead of zero, so a scrape can tell "not
    // configured" from "nothing saved yet". The publisher's series below work the same way.
    if (history != nullptr) {
      // The counters below come from this one snapshot. queued() and stalled() are asked
      // separately and may be slightly newer.
      const HistoryWriter::Counts counts = history->counts();
      out.counter("smd_history_records_saved_total", "Records saved to the history database", {},
                  static_cast<double>(counts.saved));
      out.counter("smd_history_write_failures_total", "Records the history database could not save",
                  {}, static_cast<double>(counts.failed));
      out.counter("smd_history_dropped_records_total",
                  "Records dropped because the history writer's queue was full", {},
                  static_cast<double>(counts.dropped));
      out.gauge("smd_history_queue_records", "Records waiting for the history writer", {},
                static_cast<double>(history->queued()));
      out.counter("smd_history_save_refusals_total",
                  "Batches the history database refused (full disk ...), kept and retried", {},
                  static_cast<double>(counts.refusals));
      out.gauge("smd_history_stalled", "1 while the history database refuses saves", {},
                history->stalled() ? 1 : 0);
      out.counter("smd_history_retention_deleted_total",
                  "Rows deleted by the history's maxAge/maxSize bounds", {},
                  static_cast<double>(counts.retention_deleted));
      out.counter("smd_history_unsent_deleted_total",
                  "Rows deleted by a history bound before the broker acknowledged them", {},
                  static_cast<double>(counts.unsent_deleted));
    }
    if (publisher != nullptr) {
      const PublishStats stats = publisher->stats();
      out.gauge("smd_broker_connected", "1 while the MQTT broker connection is up", {},
                stats.connected ? 1 : 0);
      // The depth is worked out from the publisher's stats together with the history store. With
      // no history writer the store is passed as null.
      out.gauge("smd_outbox_depth_records", "Saved records not yet acknowledged by the broker", {},
                static_cast<double>(
                    outbox_depth(stats, history != nullptr ? history->store().get() : nullptr)));
      out.gauge("smd_outbox_oldest_unsent_age_seconds",
                "Age of the oldest saved record not yet acknowledged (0 when none waits)", {},
                static_cast<double>(stats.oldest_unsent_age_s));
      out.counter("smd_outbox_dropped_records_total",
                  "Records the outbox bounds (count, age) skipped unsent", {},
                  static_cast<double>(stats.records_dropped));
      out.counter("smd_outbox_published_records_total",
                  "Records handed to the broker, repeats after a reconnect included", {},
                  static_cast<double>(stats.records_published));
      out.counter("smd_outbox_acknowledged_records_total",
                  "Records the broker acknowledged (PUBACK at QoS 1)", {},
                  static_cast<double>(stats.records_acknowledged));
      out.counter("smd_outbox_dropped_alarms_total",
                  "Alarm messages dropped while the broker was away", {},
                  static_cast<double>(stats.alarms_dropped));
    }
  });
}

}  // namespace smd::app
