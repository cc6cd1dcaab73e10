/*
 * Keeps a status board per polled device and writes the boards, the counters of links, rounds and
 * outputs, and the recent events as JSON. Data comes in through BoardedOutputs, which adopt() puts
 * in front of a device's real outputs, so the board is updated on the way without mutex_ being
 * taken. It goes out through status_json() and samples_json(), which hold mutex_ while they build
 * their text. The order is set_outputs(), adopt() per device, then follow(); watch() does all
 * three. Links and devices are held by plain pointer and owned elsewhere.
 */
#include "status_api/run_status.h"

#include <json/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include "base/errors.h"
#include "base/log.h"
#include "base/version.h"
#include "device/record_outputs.h"
#include "poll/bus_loop.h"
#include "poll/modbus_link.h"
#include "poll/round_stats.h"
#include "publish/mqtt_publisher.h"
#include "records/record_codec.h"
#include "records/record_format.h"
#include "records/record_time.h"
#include "sparkplug/edge_node.h"
#include "status_api/outbox_depth.h"
#include "store/history_store.h"
#include "store/history_writer.h"

namespace smd::status_api {

namespace {

// The order here is the order of the keys in "roundsFailed", and a cause has to be listed to
// appear there. The first entry must not be repeated, as append_device() recognises it by value to
// leave out the comma.
constexpr FailureCause kCauses[] = {FailureCause::timeout, FailureCause::exception,
                                    FailureCause::crc,     FailureCause::short_answer,
                                    FailureCause::refused, FailureCause::line};

// Texts from devices, configs and causes are JSON-escaped here; the page
// puts them into the document as text, never as markup.
std::string quoted(const std::string& text) { return Json::valueToQuotedString(text.c_str()); }

// Six significant digits: 12.3456789 becomes 12.3457, and 1234567 becomes 1.23457e+06, which is
// still a JSON number. The longest such text fits well within the 32 bytes.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

std::string u64(std::uint64_t value) { return std::to_string(value); }

// Events in /api/v1/status, newest first: what the page's event log shows.
constexpr std::size_t kEventsShown = 50;

// Writes two members, the time as text and, under the name with "Ms" added, in milliseconds; both
// are null when there is no time. It starts with a comma, so the object must already hold a
// member.
void append_time(std::string& out, const char* name,
                 const std::optional<SystemClock::time_point>& at) {
  out += ",\"";
  out += name;
  if (!at) {
    out += "\":null,\"";
    out += name;
    out += "Ms\":null";
    return;
  }
  out += "\":" + quoted(clock_text(*at)) + ",\"" + name +
         "Ms\":" + std::to_string(received_ms_of(*at));
}

// Also starts with a comma, so it has to follow another member. A limit that is not set is written
// as null rather than left out.
void append_limit(std::string& out, const char* name, const std::optional<float>& limit) {
  out += ",\"";
  out += name;
  out += "\":";
  out += limit ? json_number(*limit) : "null";
}

// How a signal is shown: its configured label (its name when none) and unit
// (null when none).
void append_signal_texts(std::string& out, const DeviceConfig& config, const std::string& name) {
  const auto found = config.signals.find(name);
  const bool configured = found != config.signals.end();
  // Both choices are existing strings, so this refers to the one in the config or to `name`
  // without a copy. An empty label counts as none.
  const std::string& label =
      configured && !found->second.label.empty() ? found->second.label : name;
  out += "{\"label\":" + quoted(label) + ",\"unit\":" +
         (configured && !found->second.unit.empty() ? quoted(found->second.unit) : "null") + "}";
}

// Writes one device as a JSON object. The board is read once, as a snapshot, so state, values and
// alarms belong together; the round counters are read separately and may already include a later
// round.
void append_device(std::string& out, const PolledDevice& polled, const DeviceStatusBoard& status,
                   const std::string& bus) {
  const DeviceSnapshot s = status.snapshot();
  const RoundStats& stats = polled.stats;
  const DeviceConfig& config = *polled.config;
  out += "{\"dataId\":" + std::to_string(s.data_id) + ",\"name\":" + quoted(device_name(config)) +
         ",\"bus\":" + quoted(bus) + ",\"status\":\"" + device_state_label(s.state) + "\"";
  append_time(out, "since", s.since);
  // Shown only while the device is offline; in another state it is null whatever the snapshot
  // holds.
  out += ",\"cause\":" + (s.state == DeviceState::offline ? quoted(s.cause) : std::string("null"));
  out += ",\"failedRounds\":" + std::to_string(s.failed_rounds);
  std::string record_time = "null";
  if (s.received) {
    // A temporary arrival with just the stamp and the time of receipt set is what
    // record_time_text() gets; its other fields keep their defaults. Before the first record the
    // text stays null.
    RecordArrival arrival;
    arrival.stamp = s.stamp;
    arrival.received_ms = received_ms_of(*s.received);
    record_time = quoted(record_time_text(arrival));
  }
  out += ",\"lastRecordTime\":" + record_time;
  append_time(out, "lastReceived", s.received);
  out += std::string(",\"restored\":") + (s.restored ? "true" : "false");
  // Read once, so the count written and the test for round times below agree even if a round ends
  // in between.
  const std::uint64_t completed = stats.completed();
  out += ",\"roundsCompleted\":" + u64(completed) + ",\"roundsFailed\":{";
  for (FailureCause cause : kCauses) {
    if (cause != kCauses[0]) out += ",";
    out += std::string("\"") + failure_cause_label(cause) + "\":" + u64(stats.failed(cause));
  }
  out += "},\"timeouts\":" + u64(stats.timeouts()) + ",\"retries\":" + u64(stats.retries());
  // Without a completed round there is nothing to take quantiles of, so the whole object becomes
  // null instead of showing zeros.
  if (completed > 0) {
    out += ",\"roundTimeMs\":{\"p50\":" + number(stats.quantile_ms(0.50)) +
           ",\"p95\":" + number(stats.quantile_ms(0.95)) + ",\"max\":" + number(stats.max_ms()) +
           "}";
  } else {
    out += ",\"roundTimeMs\":null";
  }
  out += ",\"pollIntervalMs\":" + std::to_string(config.poll_interval_ms) +
         ",\"offlineAfterFailures\":" + std::to_string(config.offline_after_failures);
  out += ",\"values\":{";
  bool first = true;
  for (const SignalState& signal : s.signals) {
    if (!first) out += ",";
    first = false;
    out += quoted(signal.name) + ":" + json_number(signal.value);
  }
  out += "},\"signals\":{";
  first = true;
  // The same signals as in "values" and under the same keys, so a reader can join the two objects
  // by name.
  for (const SignalState& signal : s.signals) {
    if (!first) out += ",";
    first = false;
    out += quoted(signal.name) + ":";
    append_signal_texts(out, config, signal.name);
  }
  out += "},\"thresholds\":{";
  first = true;
  for (const SignalState& signal : s.signals) {
    // Signals with neither limit are left out. Because of such gaps the comma depends on `first`,
    // not on the position in the list.
    if (!signal.high && !signal.low) continue;
    if (!first) out += ",";
    first = false;
    // A null alarm pointer means that no alarm is raised; BoardedOutputs::alarm() passes it when
    // an alarm clears.
    out += quoted(signal.name) + ":{\"state\":\"" + (signal.alarm ? signal.alarm : "normal") + "\"";
    append_limit(out, "high", signal.high);
    append_limit(out, "low", signal.low);
    out += "}";
  }
  out += "}}";
}

// Adds the file with the "-wal" suffix to the main one, since recent writes may still sit there.
// The error_code form does not throw on a missing file, which simply counts as 0 bytes.
std::uint64_t file_bytes(const std::string& path) {
  std::uint64_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path + suffix, error);
    if (!error) total += size;
  }
  return total;
}

// Rows to read back for a window: enough to cover its span at the device's
// poll interval, but never more than a few windows' worth, so a start with
// thousands of fast devices reads a bounded amount.
std::size_t rows_for_window(const WindowOptions& window, int poll_interval_ms) {
  constexpr std::size_t kMostWindows = 4;
  // An interval of 0 or less is taken as 1 ms, which keeps the division below defined.
  const auto interval = static_cast<std::int64_t>(std::max(poll_interval_ms, 1));
  const auto covering = static_cast<std::size_t>(window.span.count() / interval + 1);
  // For a span of 600000 ms and a capacity of 600: polling every 1000 ms needs 601 rows, every
  // 10000 ms needs 61 and is raised to 600, every 100 ms needs 6001 and is cut to 2400.
  return std::min(std::max(covering, window.capacity), kMostWindows * window.capacity);
}

}  // namespace

// Events are collected from construction on, before a device is adopted. The callback holds
// `this`, so the object must stay at its address while it listens.
RunStatus::RunStatus(WindowOptions window)
    : window_(window), listening_([this](const DiagnosticEvent& e) { events_.add(e); }) {}

// Copies the pointers, not what they point to, so those objects must outlast their use here.
// make_status() takes the history from this copy: a board made before it is set starts without
// recent values.
void RunStatus::set_outputs(const Outputs& outputs) {
  const MutexLock lock(mutex_);
  outputs_ = outputs;
}

// Makes a device's board and, with a history at hand, loads its recent rows. The caller holds
// mutex_, so this read also holds up the JSON calls; the bounded row count limits how long.
std::shared_ptr<DeviceStatusBoard> RunStatus::make_status(const PolledDevice& polled) const {
  const std::uint32_t id = polled.config->data_id;
  auto status = std::make_shared<DeviceStatusBoard>(*polled.config, window_);
  if (outputs_.history == nullptr) return status;
  const std::int64_t now = received_ms_of(SystemClock::now());
  try {
    // The newest rows, however old: a bounded read whatever the history
    // holds; those older than the span are left out here.
    const std::size_t rows = rows_for_window(window_, polled.config->poll_interval_ms);
    for (const StoredRecord& row : outputs_.history->query(id, rows)) {
      const auto at = parse_time_text(row.time);
      // A row whose time cannot be parsed is skipped, as is one that falls before the window.
      if (at && *at >= now - window_.span.count()) {
        status->preload(saved_record(id, row.record_type, row.record, row.time), *at);
      }
    }
  } catch (const StoreError& e) {
    // A failed read costs only the recent values: the board is still returned, with whatever was
    // loaded before the error, and the device can start.
    log(LogLevel::warn, "status page: device " + std::to_string(id) +
                            ": recent values not read from the history (" + e.what() + ")");
  }
  return status;
}

namespace {

// A device's outputs with its status board in front: the bus thread updates
// the board (one short lock) and hands everything on unchanged.
class BoardedOutputs final : public RecordOutputs {
 public:
  BoardedOutputs(std::shared_ptr<DeviceStatusBoard> board, std::shared_ptr<RecordOutputs> next)
      : board_(std::move(board)), next_(std::move(next)) {}

  // The board comes first, so the page's values do not wait for the outputs behind it.
  void publish(const RecordArrival& record) override {
    board_->record(record);
    if (next_) next_->publish(record);
  }
  // Leaves the board alone, as publish() is what records the values. With nothing behind the board
  // the answer is false: the record was not saved.
  bool save(const RecordArrival& record) override { return next_ && next_->save(record); }
  void status(const DeviceStatus& status) override {
    // The board gets this host's time at the moment of the call as the time of the change.
    if (status.online) {
      board_->online(SystemClock::now());
    } else {
      board_->offline(SystemClock::now(), status.failed_rounds, status.cause);
    }
    if (next_) next_->status(status);
  }
  void alarm(const AlarmChange& alarm) override {
    // Turns the change into the word the page shows: "high" or "low" when raised, null when
    // cleared. The words are literals, so the pointer stays valid for as long as a board keeps it.
    board_->alarm(alarm.signal, alarm.raised ? (alarm.high ? "high" : "low") : nullptr);
    if (next_) next_->alarm(alarm);
  }

 private:
  const std::shared_ptr<DeviceStatusBoard> board_;
  const std::shared_ptr<RecordOutputs> next_;  // may be null: the board alone
};

}  // namespace

std::shared_ptr<RecordOutputs> RunStatus::adopt(const PolledDevice& polled,
                                                std::shared_ptr<RecordOutputs> outputs) {
  const MutexLock lock(mutex_);
  // Keyed by the device's address. The first call creates an empty entry and fills it; a second
  // call for the same device finds its board and only wraps the new outputs, so the state shown so
  // far is kept.
  std::shared_ptr<DeviceStatusBoard>& board = adopted_[&polled];
  if (!board) board = make_status(polled);
  return std::make_shared<BoardedOutputs>(board, std::move(outputs));
}

// Replaces the lists of what is shown in one step under the lock, so a JSON call sees either the
// old set or the new one.
void RunStatus::follow(std::vector<WatchedBus> buses) {
  const MutexLock lock(mutex_);
  following_ = true;
  buses_.clear();
  devices_.clear();
  by_id_.clear();
  // Collects the boards still in use. Those of devices not in `buses` are let go at the end, so a
  // later device that happens to get the same address does not inherit an old board.
  std::map<const PolledDevice*, std::shared_ptr<DeviceStatusBoard>> kept;
  for (WatchedBus& bus : buses) {
    Bus watched;
    watched.link = bus.link;
    for (const PolledDevice* polled : bus.devices) {
      const auto found = adopted_.find(polled);
      if (found == adopted_.end()) continue;  // not adopted: not shown
      kept[polled] = found->second;
      // The size before the push_back() below is the index the device is about to get, so these
      // two lines must stay ahead of it. If a data id occurs twice, by_id_ leads to the later
      // device.
      watched.devices.push_back(devices_.size());
      by_id_[polled->config->data_id] = devices_.size();
      // The bus itself is added after this loop, so the current size of buses_ is already its
      // index.
      devices_.push_back({polled, found->second, buses_.size()});
    }
    buses_.push_back(std::move(watched));
  }
  // Swapped in last because the loop looks devices up in the old map. A dropped board lives on
  // while a controller's outputs still share it.
  adopted_ = std::move(kept);
}

void RunStatus::watch(std::vector<WatchedBus> buses, const Outputs& outputs,
                      std::shared_ptr<RecordOutputs> next) {
  // Comes before the adopting, which reads the history from the outputs.
  set_outputs(outputs);
  for (const WatchedBus& bus : buses) {
    for (const PolledDevice* polled : bus.devices) {
      // Each device gets a board of its own, while `next` is shared by them all.
      polled->controller->attach_outputs(adopt(*polled, next));
    }
  }
  // `buses` is moved from only here, after the loop above has finished with it.
  follow(std::move(buses));
}

// The shared pointer keeps the board valid for the caller even if a follow() right after this
// drops the device.
std::shared_ptr<DeviceStatusBoard> RunStatus::status_of(std::uint32_t data_id) const {
  const MutexLock lock(mutex_);
  const auto found = by_id_.find(data_id);
  return found == by_id_.end() ? nullptr : devices_[found->second].status;
}

std::string RunStatus::status_json() const {
  // Held to the end: follow() has to wait, so the links and devices pointed to are not replaced
  // while they are read.
  const MutexLock lock(mutex_);
  const SystemClock::time_point now = SystemClock::now();
  std::string out;
  // An estimate that saves regrowing the string, 10024 bytes for ten devices; a longer text still
  // fits, at the price of a reallocation.
  out.reserve(1024 + devices_.size() * 900);
  out += "{\"version\":" + quoted(kSmdHostVersion) + ",\"time\":" + quoted(clock_text(now)) +
         ",\"timeMs\":" + std::to_string(received_ms_of(now)) + ",\"buses\":[";
  for (std::size_t b = 0; b < buses_.size(); ++b) {
    const ModbusLink& link = *buses_[b].link;
    if (b > 0) out += ",";
    out += "{\"bus\":" + quoted(link.where()) +
           ",\"linkUp\":" + (link.connected() ? "true" : "false") +
           ",\"reopenings\":" + u64(link.reopenings()) + ",\"devices\":[";
    // A bus lists only the data ids of its devices; their details follow once, in the "devices"
    // array after the buses.
    for (std::size_t i = 0; i < buses_[b].devices.size(); ++i) {
      if (i > 0) out += ",";
      out += std::to_string(devices_[buses_[b].devices[i]].polled->config->data_id);
    }
    out += "]}";
  }
  out += "],\"devices\":[";
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (i > 0) out += ",";
    append_device(out, *devices_[i].polled, *devices_[i].status,
                  buses_.empty() ? std::string() : buses_[devices_[i].bus].link->where());
  }
  out += "],\"mqtt\":";
  const MqttConfig* mqtt = outputs_.mqtt;
  // Needs both the counters and the config; with either missing the member is null, so the key is
  // there in every answer.
  if (outputs_.publisher != nullptr && mqtt != nullptr) {
    // One copy of the counters serves the whole object. The depth also draws on the history, so it
    // can be ahead of the other numbers.
    const PublishStats stats = outputs_.publisher->stats();
    out += "{\"broker\":" + quoted(mqtt->host + ":" + std::to_string(mqtt->port)) +
           ",\"connected\":" + (stats.connected ? "true" : "false") +
           ",\"outboxDepth\":" + std::to_string(outbox_depth(stats, outputs_.history)) +
           ",\"oldestUnsentAgeSeconds\":" + std::to_string(stats.oldest_unsent_age_s) +
           ",\"published\":" + u64(stats.records_published) +
           ",\"acknowledged\":" + u64(stats.records_acknowledged) +
           ",\"dropped\":" + u64(stats.records_dropped) +
           ",\"outboxMaxRecords\":" + std::to_string(mqtt->outbox_max_records) +
           ",\"outboxMaxAgeHours\":" + std::to_string(mqtt->outbox_max_age_hours) + "}";
  } else {
    out += "null";
  }
  out += ",\"sparkplug\":";
  // As with "mqtt", null unless both the node and its config are set.
  if (outputs_.edge_node != nullptr && outputs_.sparkplug != nullptr) {
    const EdgeNodeStats stats = outputs_.edge_node->stats();
    const MqttConfig& broker = outputs_.sparkplug->broker;
    out += "{\"broker\":" + quoted(broker.host + ":" + std::to_string(broker.port)) +
           ",\"groupId\":" + quoted(outputs_.sparkplug->group_id) +
           ",\"edgeNodeId\":" + quoted(outputs_.sparkplug->edge_node_id) +
           ",\"connected\":" + (stats.connected ? "true" : "false") +
           ",\"born\":" + (stats.born ? "true" : "false") + ",\"sessions\":" + u64(stats.sessions) +
           ",\"sent\":" + u64(stats.records_sent) +
           ",\"historicalSent\":" + u64(stats.historical_sent) +
           ",\"confirmed\":" + u64(stats.records_confirmed) +
           ",\"dropped\":" + u64(stats.records_dropped) +
           ",\"unsent\":" + std::to_string(stats.unsent) +
           ",\"commandsRefused\":" + u64(stats.commands_refused) + "}";
  } else {
    out += "null";
  }
  out += ",\"history\":";
  if (outputs_.history != nullptr && outputs_.writer != nullptr) {
    const HistoryWriter::Counts counts = outputs_.writer->counts();
    const std::string& path = outputs_.history->path();
    out += "{\"path\":" + quoted(path) + ",\"fileBytes\":" + u64(file_bytes(path)) +
           ",\"recordsSaved\":" + u64(counts.saved) + ",\"writeFailures\":" + u64(counts.failed) +
           ",\"dropped\":" + u64(counts.dropped) + ",\"queued\":" + u64(outputs_.writer->queued()) +
           ",\"queueBound\":" + u64(HistoryWriterOptions{}.queue_records);
    // The bounds may be missing altogether or have just one of the limits set; either way an
    // absent limit is written as null.
    const HistoryConfig* bounds = outputs_.history_bounds;
    out += ",\"maxSizeBytes\":" +
           (bounds && bounds->max_size_bytes ? std::to_string(*bounds->max_size_bytes) : "null");
    out += ",\"maxAgeSeconds\":" +
           (bounds && bounds->max_age_s ? std::to_string(*bounds->max_age_s) : "null") + "}";
  } else {
    out += "null";
  }
  out += ",\"events\":[";
  bool first_event = true;
  // At most kEventsShown entries. An event not tied to a device has a null "dataId".
  for (const DiagnosticEvent& e : events_.newest(kEventsShown)) {
    if (!first_event) out += ",";
    first_event = false;
    out += "{\"time\":" + quoted(clock_text(e.time)) +
           ",\"timeMs\":" + std::to_string(received_ms_of(e.time)) + ",\"level\":\"" +
           log_level_word(e.level) + "\",\"kind\":\"" + event_kind_label(e.kind) +
           "\",\"dataId\":" + (e.data_id ? std::to_string(*e.data_id) : "null") +
           ",\"text\":" + quoted(e.text) + "}";
  }
  out += "]";
  // The span is cut to whole seconds: 1500 ms is written as 1. The last two braces close the
  // window and the whole document.
  out += ",\"window\":{\"spanSeconds\":" +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(window_.span).count()) +
         ",\"points\":" + u64(window_.capacity) + "}}";
  return out;
}

std::string RunStatus::samples_json(const std::vector<std::uint32_t>& data_ids,
                                    std::int64_t since_ms) const {
  const MutexLock lock(mutex_);
  // Read once for the whole answer, so the devices are sampled up to the same moment, which is
  // also reported as "timeMs".
  const std::int64_t now = received_ms_of(SystemClock::now());
  std::string out = "{\"timeMs\":" + std::to_string(now) + ",\"devices\":[";
  bool first = true;
  for (const std::uint32_t id : data_ids) {
    const auto found = by_id_.find(id);
    // An id that is not watched is left out without an error, so the answer may hold fewer devices
    // than were asked for. The others come in the order asked.
    if (found == by_id_.end()) continue;
    const Device* device = &devices_[found->second];
    const std::vector<std::string> names = device->status->signal_names();
    // Names and points come from two separate calls on the board, and a record may arrive between
    // them. The loop over signals below therefore stops at the shorter of the two.
    const SampleWindow::Points points = device->status->samples(since_ms, now);
    if (!first) out += ",";
    first = false;
    out += "{\"dataId\":" + std::to_string(id) + ",\"times\":[";
    for (std::size_t i = 0; i < points.times.size(); ++i) {
      if (i > 0) out += ",";
      out += std::to_string(points.times[i]);
    }
    out += "],\"values\":{";
    for (std::size_t s = 0; s < names.size() && s < points.values.size(); ++s) {
      if (s > 0) out += ",";
      out += quoted(names[s]) + ":[";
      // The times are written once per device and the values as one array per signal, which saves
      // repeating names and times for each sample.
      for (std::size_t i = 0; i < points.values[s].size(); ++i) {
        if (i > 0) out += ",";
        out += json_number(points.values[s][i]);
      }
      out += "]";
    }
    out += "}}";
  }
  out += "]}";
  return out;
}

}  // namespace smd::status_api
