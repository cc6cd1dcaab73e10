/*
 * Turns the statistics of each device's round into a Verdict, then prints all verdicts and derives
 * the exit status from them. verdict_of() describes a device that was to be polled and
 * busy_verdict() one left alone; the `ok` and `busy` flags they set are what report_verdicts()
 * counts. The status follows a fixed precedence: a refused setup verdict, then a device neither ok
 * nor busy, then warnings under `strict`.
 */
#include "check/device_verdicts.h"

#include <cstdio>
#include <iostream>
#include <optional>

#include "base/errors.h"
#include "device/device_controller.h"
#include "records/published_record.h"

namespace smd::check {

namespace {

std::string failure_verdict(FailureCause cause) {
  // There is no default case, so a compiler that checks switches can point out a cause added
  // later. The return below serves `line` and keeps every path returning a text.
  switch (cause) {
    case FailureCause::timeout:
      return "no answer";
    case FailureCause::exception:
      return "exception";
    case FailureCause::crc:
      return "CRC errors";
    case FailureCause::short_answer:
      return "short answer";
    case FailureCause::refused:
      return "refused by the device";
    case FailureCause::line:
      break;
  }
  return "line failure";
}

std::string describe(const PolledDevice& d, const std::string& where) {
  const DeviceConfig& c = *d.config;
  return "device " + std::to_string(c.data_id) + " (" + c.where + ", " + where + ", slave " +
         std::to_string(c.transport.slave) + ")";
}

std::string mode_line(const DeviceMode& mode) {
  std::string line = "  mode: b_mode " + std::to_string(mode.b_mode);
  if (!mode.b_mode_given) line += " (no appSetting.b_mode: the device's own)";
  if (mode.threshold_table()) {
    return line + ", threshold table on (" + std::to_string(mode.threshold_entries) +
           " signal(s) in thresholdSetting)";
  }
  line += ", threshold table off";
  // Entries that have no effect in this mode are mentioned, so that the user learns why they do
  // nothing.
  if (mode.threshold_entries > 0) {
    line += " (only b_mode " + std::to_string(kThresholdTableMode) +
            " keeps one: thresholdSetting is ignored)";
  }
  return line;
}

std::string number_text(double value) {
  char text[32];
  // Nine significant digits hide binary rounding: 0.30000000000000004 prints as "0.3".
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// The round's values as the device decoded them, to be held against its
// own display: the single readings in a short line, then the record line
// as `run` writes it.
std::vector<std::string> value_lines(const PublishedRecord& record) {
  std::vector<std::string> lines;
  if (record.format != nullptr) {
    std::string line = "  values at " + record.time + ":";
    // `at` is the field's position in the flat list of values. Fields with counts 1, 3 and 1 start
    // at 0, 1 and 4, so it must advance past the fields that are not printed too. The size test
    // keeps a record with fewer values than its format from being read past its end.
    std::size_t at = 0;
    bool first = true;
    for (const RecordField& field : record.format->fields) {
      if (field.count == 1 && at < record.values.size()) {
        line += std::string(first ? " " : ", ") + field.name + " " + number_text(record.values[at]);
        first = false;
      }
      at += field.count;
    }
    lines.push_back(line);
  }
  lines.push_back("  record: " + record.json());
  return lines;
}

}  // namespace

Verdict verdict_of(const PolledDevice& d, const std::string& where) {
  const RoundStats& stats = d.stats;
  Verdict v;
  v.device = describe(d, where);
  v.details.push_back(mode_line(d.config->mode));
  // A completed round decides the verdict even if failures were counted as well.
  if (stats.completed() > 0) {
    char text[96];
    // The parenthesis stays open for the retries and is closed below: "ok (round 12.3 ms, 1
    // retried)".
    std::snprintf(text, sizeof text, "ok (round %.1f ms", stats.max_ms());
    v.ok = true;
    v.text = text;
    if (stats.retries() > 0) v.text += ", " + std::to_string(stats.retries()) + " retried";
    v.text += ")";
    // With one round asked for, the round's record is still the controller's.
    if (const std::optional<RecordArrival>& record = d.controller->round_record()) {
      for (std::string& line : value_lines(decode_arrival(*record))) {
        v.details.push_back(std::move(line));
      }
    }
  } else if (stats.failed() > 0) {
    v.text = failure_verdict(stats.last_failure());
    if (!d.last_error.empty()) v.text += ": " + d.last_error;
  } else {
    // `ok` and `busy` both stay false, so report_verdicts() counts this device as failed.
    v.text = "not polled (stopped before its round)";
  }
  return v;
}

Verdict busy_verdict(const PolledDevice& d, const std::string& where, const std::string& user) {
  Verdict v;
  v.device = describe(d, where);
  // `busy` keeps the device out of the failures; it counts as a warning instead.
  v.busy = true;
  v.text = "warning: line in use by " + user +
           ", not polled (--poll-busy-lines polls it anyway, next to that process)";
  return v;
}

// Everything is printed before a status is chosen, so a refusal does not hide the device results.
// `warnings` starts with the logged ones and grows by each setup warning and each busy device.
int report_verdicts(const std::vector<SetupVerdict>& setup, const std::vector<Verdict>& verdicts,
                    std::uint64_t warnings, bool strict) {
  std::vector<std::string> refused;
  for (const SetupVerdict& v : setup) {
    std::cout << line_of(v) << "\n";
    if (v.verdict.level == OutputVerdict::Level::refused) refused.push_back(v.subject);
    if (v.verdict.level == OutputVerdict::Level::warning) ++warnings;
  }
  std::size_t ok = 0, busy = 0;
  for (const Verdict& v : verdicts) {
    std::cout << v.device << ": " << v.text << "\n";
    for (const std::string& line : v.details) std::cout << line << "\n";
    if (v.ok) ++ok;
    if (v.busy) ++busy;
  }
  warnings += busy;
  std::cout << "check: " << ok << " of " << verdicts.size() << " devices completed their round";
  if (busy > 0) std::cout << ", " << busy << " not polled (their line is in use)";
  std::cout << std::endl;
  // Comes before the device results: with a refused setup verdict the status is kExitRefused,
  // whether or not devices failed too.
  if (!refused.empty()) {
    std::string list;
    for (const std::string& subject : refused) list += (list.empty() ? "" : ", ") + subject;
    std::cout << "check: run would refuse to start (exit status 2): " << list << std::endl;
    return kExitRefused;
  }
  // A line the service holds is not this check's to poll: a warning.
  if (ok + busy != verdicts.size()) return kExitFailed;
  // With 3 devices, 2 ok and 1 busy, the sum above matches and the busy one leaves 1 warning:
  // kExitFailed under `strict`, otherwise kExitDone.
  if (strict && warnings > 0) {
    std::cout << "check: --strict: " << warnings
              << " warning(s), above or on standard error, count as failures" << std::endl;
    return kExitFailed;
  }
  return kExitDone;
}

}  // namespace smd::check
