/*
 * Registers the history subcommand, which reads saved records from a database opened read-only and
 * prints them to standard output as JSON lines or CSV. Command-line parsing fills a shared options
 * struct, and the callback then passes it to the printing function. That function turns the time
 * texts into a range, streams the matching rows and returns the exit status. Refused input travels
 * as an exception that the callback logs and maps to the refused status, while a failing standard
 * output is reported through the return value.
 */
#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "app/commands.h"
#include "base/errors.h"
#include "base/log.h"
#include "check/cli_checks.h"
#include "records/published_record.h"
#include "records/record_time.h"
#include "status_api/stored_record_text.h"
#include "store/history_store.h"

namespace smd::app {
namespace {

// The figure in the example is the formula worked out: 100 * 300 * 86400 / 1 = 2,592,000,000 bytes
// a day, so a changed row size has to be carried into both.
constexpr const char* kHistorySizingHelp =
    "Sizing the history: a QV520 row takes about 300 bytes on disk (record, typed readings,\n"
    "three indexes), so N devices polled every S seconds need N * 300 * 86400 / S bytes a day\n"
    "(100 devices at 1 s: about 2.6 GB). Bound it in the run's config with\n"
    "\"history\": {\"maxAge\": \"30d\", \"maxSize\": \"2GB\"} (units s, m, h, d; MB, GB): the\n"
    "oldest rows go first, rows not yet acknowledged by an MQTT broker only when a bound forces\n"
    "it. Leave a quarter of the volume free beside maxSize.";

struct HistoryOptions {
  std::string db;
  std::uint32_t device = 0;
  std::size_t last = 0;
  std::string format = "jsonl";
  std::string since;
  std::string until;
  // The option handles record whether an option was given, which the values cannot: --device 0
  // leaves the same value as no --device.
  CLI::Option* device_option = nullptr;
  CLI::Option* last_option = nullptr;
  CLI::Option* since_option = nullptr;
  CLI::Option* until_option = nullptr;
};

// A bound given on the command line; ConfigError naming the option.
std::optional<std::int64_t> time_bound(const CLI::Option* given, const char* option,
                                       const std::string& text) {
  // Tests the option's presence, not its text, so an empty text that was given is still parsed
  // rather than taken as no bound.
  if (!*given) return std::nullopt;
  std::string why;
  const std::optional<std::int64_t> ms = parse_time_text(text, &why);
  if (!ms)
    throw ConfigError(std::string("smd-host history: ") + option + " '" + text + "': " + why);
  return ms;
}

int print_history(const HistoryOptions& options) {
  TimeRange range;
  range.since_ms = time_bound(options.since_option, "--since", options.since);
  range.until_ms = time_bound(options.until_option, "--until", options.until);
  // Equal bounds pass: both ends are inclusive, so they select the rows of that one millisecond.
  if (range.since_ms && range.until_ms && *range.since_ms > *range.until_ms) {
    throw ConfigError("smd-host history: --since " + options.since + " is after --until " +
                      options.until + "; nothing could match");
  }
  const std::unique_ptr<HistoryStore> store = HistoryStore::open_read_only(options.db);
  std::optional<std::uint32_t> device;
  if (*options.device_option) device = options.device;
  std::optional<std::size_t> last;
  if (*options.last_option) last = options.last;
  const bool csv = options.format == "csv";
  // Written before the first row, so an export that matches nothing still has its header line.
  if (csv) std::cout << csv_header() << '\n';
  // One row at a time, from the database to the output.
  store->stream(device, last, range, [csv](const StoredRecord& row) {
    const PublishedRecord record = record_of_row(row);
    std::cout << (csv ? record.csv_row() : record.json()) << '\n';
  });
  // Pushes buffered rows out first, so that a full disk or a closed reader shows in the stream
  // state tested next.
  std::cout.flush();
  if (!std::cout) {
    log(LogLevel::error, "smd-host history: standard output could not be written");
    return kExitFailed;
  }
  return kExitDone;
}

}  // namespace

void add_history_command(CLI::App& app, int& exit_status) {
  // The callback runs during parsing, after this function has returned. Its shared copy keeps the
  // bound fields alive until then; exit_status is held by reference and must outlive the parse.
  auto options = std::make_shared<HistoryOptions>();
  CLI::App* history =
      app.add_subcommand("history", "Print the records saved in a history database, oldest first");
  history->footer(std::string(kHistorySizingHelp) + "\n\n" +
                  "Exit status: 0 the selected records were printed (also when none matched); 2 "
                  "refused (arguments, a time that is not ISO 8601 or --since after --until, a "
                  "database that is missing or cannot be read).");
  history->add_option("--db", options->db, "History database written by the run command")
      ->required();
  options->device_option =
      history->add_option("--device", options->device, "Only records of this data id");
  options->last_option = history->add_option("--last", options->last, "Only the newest N records")
                             ->check(positive_count());
  options->since_option =
      history->add_option("--since", options->since,
                          "Only records at or after this ISO 8601 time (2026-12-18T16:00:58, with "
                          "an offset such as +01:00 or Z, or local time without one)");
  options->until_option =
      history->add_option("--until", options->until,
                          "Only records at or before this ISO 8601 time (same forms as --since)");
  history->add_option("--format", options->format, "Output format")
      ->check(CLI::IsMember({"jsonl", "csv"}))
      ->capture_default_str();
  history->callback([options, &exit_status] {
    try {
      exit_status = print_history(*options);
    } catch (const HostError& error) {  // the database, or a bound that is not a time
      log(LogLevel::error, error.what());
      exit_status = kExitRefused;
    }
  });
}

}  // namespace smd::app
