#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "app/cli_checks.h"
#include "app/commands.h"
#include "base/errors.h"
#include "store/history_store.h"
#include "records/record_codec.h"

namespace smd_runtime {
namespace {

struct HistoryOptions {
  std::string db;
  std::uint32_t device = 0;
  std::size_t last = 0;
  std::string format = "jsonl";
  CLI::Option* device_option = nullptr;
  CLI::Option* last_option = nullptr;
};

// RFC 4180: a field with a comma, quote or line break is quoted, quotes doubled.
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csv_header() {
  std::string header = "dataId,recordType,time,regs_0101_0,regs_0101_1";
  for (int i = 0; i < 32; ++i) header += ",regs_0300_" + std::to_string(i);
  header += ",val_0500,val_0502,val_0504,record";
  return header;
}

// The columns of csv_header(); a record that is not a QV520 record leaves the
// decoded columns empty.
std::string csv_row(const StoredRecord& row) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(row.record.data());
  std::string line = std::to_string(row.data_id) + ',' + std::to_string(row.record_type);
  const std::optional<QV520Reading> reading =
      row.record_type == kQV520RecordTypeId ? decode_qv520_record(bytes, row.record.size())
                                            : std::nullopt;
  if (reading) {
    line += ',' + csv_field(format_stamp(reading->stamp));
    for (std::uint16_t value : reading->regs_0101) line += ',' + std::to_string(value);
    for (std::uint16_t value : reading->regs_0300) line += ',' + std::to_string(value);
    for (float value : {reading->val_0500, reading->val_0502, reading->val_0504}) {
      line += ',' + csv_field(format_float(value));
    }
  } else {
    line += std::string(1 + 2 + 32 + 3, ',');
  }
  line += ',' + hex_bytes(bytes, row.record.size());
  return line;
}

int print_history(const HistoryOptions& options) {
  const std::unique_ptr<HistoryStore> store = HistoryStore::open_read_only(options.db);
  std::optional<std::uint32_t> device;
  if (*options.device_option) device = options.device;
  std::optional<std::size_t> last;
  if (*options.last_option) last = options.last;
  const std::vector<StoredRecord> rows = store->query(device, last);
  if (options.format == "csv") {
    std::cout << csv_header() << '\n';
    for (const StoredRecord& row : rows) std::cout << csv_row(row) << '\n';
  } else {
    for (const StoredRecord& row : rows) {
      std::cout << record_json(row.data_id, row.record_type,
                               reinterpret_cast<const unsigned char*>(row.record.data()),
                               row.record.size())
                << '\n';
    }
  }
  std::cout.flush();
  return 0;
}

}  // namespace

void add_history_command(CLI::App& app, int& exit_status) {
  auto options = std::make_shared<HistoryOptions>();
  CLI::App* history =
      app.add_subcommand("history", "Print the records saved in a history database, oldest first");
  history->footer(kExitStatusHelp);
  history->add_option("--db", options->db, "History database written by the run command")
      ->required();
  options->device_option =
      history->add_option("--device", options->device, "Only records of this data id");
  options->last_option = history->add_option("--last", options->last, "Only the newest N records")
                             ->check(positive_count());
  history->add_option("--format", options->format, "Output format")
      ->check(CLI::IsMember({"jsonl", "csv"}))
      ->capture_default_str();
  history->callback([options, &exit_status] {
    try {
      exit_status = print_history(*options);
    } catch (const StoreError& error) {
      std::cerr << error.what() << std::endl;
      exit_status = 2;
    }
  });
}

}  // namespace smd_runtime
