// The edge node's state in the history after a power cut at any write: a
// child goes through sessions as the edge node does (the next bdSeq saved
// before each CONNECT goes out, rows saved by the history writer, the seqs
// the broker confirmed handed to the writer's next commit, now and then
// with no row to go with them) through the power-cut VFS, which at write N
// drops everything not yet synced and ends the child. After each cut the
// file must be sound, the bdSeq of the next session must be one no CONNECT
// went out with and never below one that did, and the saved progress must
// not run ahead of what the broker confirmed: a cut may repeat DDATA, never
// skip a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/published_record.h"
#include "sparkplug/bd_seq.h"
#include "sparkplug/edge_session.h"
#include "sparkplug/stored_bd_seq.h"
#include "store/history_clock.h"
#include "store/history_store.h"
#include "store/history_writer.h"
#include "store/sparkplug_store.h"
#include "support/counted_writer_clock.h"
#include "support/fork_sanitizers.h"
#include "support/history_rows.h"
#include "support/power_cut_child.h"
#include "support/sqlite_integrity.h"
#include "support/temp_folder.h"

namespace {

using namespace smd::records;
using namespace smd::sparkplug;
using namespace smd::store;
using namespace smd_test;

constexpr std::uint32_t kDevices[] = {7, 8};
// The broker's confirmations lag on this device by a row.
constexpr std::uint32_t kLaggingDevice = 7;
constexpr int kSessions = 4;
// Per session: two rounds of rows, then one with only a confirmation (every
// device offline while the backlog drains: an idle history).
constexpr int kRoundsPerSession = 3;
constexpr int kRecordsPerRound = 3;
constexpr std::int64_t kSavedAt = 1797600000;
constexpr std::chrono::milliseconds kCommitInterval{2000};
constexpr std::chrono::milliseconds kHousekeepingInterval{3 * kCommitInterval};
// Checkpoints within the run, so cuts fall on them too.
constexpr std::chrono::milliseconds kCheckpointInterval{4 * kCommitInterval};

struct Workload {
  const char* name;
  // The disk had written some of what was not synced, in any order.
  bool scatter = false;
};

void PrintTo(const Workload& workload, std::ostream* out) { *out << workload.name; }

EdgeSessionSettings session_settings() {
  return {SparkplugNode("plant", "groupId", "gw1", "edgeNodeId"), std::nullopt, "1.2.3", true};
}

// The child's work. The writer's clock moves only when this thread moves
// it, so write N is the same write in every run whatever the threads' timing.
// Reports: "connect B" once a CONNECT may go out with bdSeq B, "confirmed D
// S" once the broker confirmed device D's rows up to seq S (before the seq
// is handed on, as the edge node learns it before it saves it).
void run_sessions(const std::string& path, const PowerCutReport& report) {
  auto steady = std::make_shared<CountedWriterClock>();
  const auto steady_ms = [steady] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady->now().time_since_epoch())
        .count();
  };
  HistoryWriterOptions options;
  options.steady = steady;
  options.clock = std::make_shared<HistoryClock>(
      [steady_ms] { return kSavedAt * 1000 + steady_ms(); }, steady_ms);
  options.commit_interval = kCommitInterval;
  options.housekeeping_interval = kHousekeepingInterval;
  options.checkpoint_interval = kCheckpointInterval;
  options.publishing = true;
  options.reserve_bytes = 0;
  const std::shared_ptr<HistoryStore> store = HistoryStore::open(path);
  const std::unique_ptr<SparkplugStore> node_store = SparkplugStore::open(path);
  StoredBdSeq bd_seq(*node_store);
  EdgeSession session(session_settings(), bd_seq);
  HistoryWriter writer(store, options);
  // The writer's first housekeeping pass must come before the clock first
  // moves, or the passes after it fall on other commits.
  if (!eventually([&] { return steady->waits() >= 2; })) {
    throw std::runtime_error("the history writer never waited for work");
  }
  std::map<std::uint32_t, std::uint16_t> made;
  // What the broker has had of each device's committed rows, not confirmed yet.
  std::map<std::uint32_t, std::int64_t> sent;
  for (int s = 0; s < kSessions; ++s) {
    const ConnectPlan plan = session.prepare_connect(static_cast<std::uint64_t>(kSavedAt) * 1000);
    report("connect " + std::to_string(plan.bd_seq));
    for (int round = 0; round < kRoundsPerSession; ++round) {
      const bool idle = round == kRoundsPerSession - 1;
      for (const std::uint32_t device : kDevices) {
        for (int i = 0; !idle && i < kRecordsPerRound; ++i) {
          const std::vector<unsigned char> bytes = record_bytes(device, made[device]++);
          RecordArrival arrival;
          arrival.data_id = device;
          arrival.type = kQV520RecordType;
          arrival.received_ms = kSavedAt * 1000;
          arrival.bytes =
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          if (!writer.save(arrival, kSavedTime)) throw std::runtime_error("a record was dropped");
        }
      }
      // The barrier after the rows sent before this round is acknowledged:
      // their seqs go into this round's commit.
      HistoryStore::AckedSeqs confirmed;
      for (const auto& [device, seq] : sent) {
        const std::int64_t upto = device == kLaggingDevice ? seq - 1 : seq;
        if (upto <= 0) continue;
        report("confirmed " + std::to_string(device) + " " + std::to_string(upto));
        confirmed.emplace_back(device, upto);
      }
      writer.save_sparkplug_progress(confirmed);
      steady->advance(kCommitInterval);
      if (!writer.flush(std::chrono::seconds(30))) {
        throw std::runtime_error("session " + std::to_string(s) + ", round " +
                                 std::to_string(round) + " not committed");
      }
      sent = store->newest_saved_seqs();
    }
    session.on_connection_lost();
  }
  writer.close(std::chrono::seconds(30));
  if (writer.counts().lost() != 0) throw std::runtime_error(writer.loss_summary());
}

struct Reported {
  std::set<int> connects;                           // bdSeqs a CONNECT may have gone out with
  std::map<std::uint32_t, std::int64_t> confirmed;  // per device, the highest seq confirmed
};

Reported reported(const std::vector<std::string>& lines) {
  Reported told;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "connect") {
      int bd_seq = 0;
      in >> bd_seq;
      told.connects.insert(bd_seq);
    } else {
      std::uint32_t device = 0;
      std::int64_t seq = 0;
      in >> device >> seq;
      told.confirmed[device] = std::max(told.confirmed[device], seq);
    }
  }
  return told;
}

std::int64_t integer(const std::string& path, const std::string& sql) {
  const auto rows = select_text(path, sql);
  return rows.empty() || rows[0][0] == "NULL" ? 0 : std::stoll(rows[0][0]);
}

// What is wrong with the file a cut left; empty when nothing is.
std::string check_after_cut(const std::string& path, const Reported& told) {
  std::ostringstream problems;
  if (::access(path.c_str(), F_OK) != 0) {
    if (!told.connects.empty()) problems << "the file is gone, with a CONNECT sent; ";
    return problems.str();
  }
  const std::string integrity = integrity_after_recovery(path);
  if (integrity != "ok") return "integrity_check: " + integrity;
  try {
    // As the next run opens it: a cut before the layout was made leaves it made now.
    HistoryStore::open(path);
  } catch (const std::exception& error) {
    return std::string("cannot open after the cut: ") + error.what();
  }
  for (const std::uint32_t device : kDevices) {
    const std::string id = std::to_string(device);
    const std::int64_t saved =
        integer(path, "SELECT acked_seq FROM sparkplug_progress WHERE data_id = " + id);
    const auto confirmed = told.confirmed.find(device);
    const std::int64_t upto = confirmed == told.confirmed.end() ? 0 : confirmed->second;
    if (saved > upto) {
      problems << "device " << id << ": progress saved up to seq " << saved
               << ", the broker confirmed only up to " << upto << "; ";
    }
    const std::int64_t known =
        integer(path, "SELECT last_seq FROM device_seq WHERE data_id = " + id);
    if (saved > known) {
      problems << "device " << id << ": progress saved up to seq " << saved
               << ", the file knows seqs only up to " << known << "; ";
    }
  }
  try {
    // The next run's first CONNECT.
    const std::unique_ptr<SparkplugStore> node_store = SparkplugStore::open(path);
    StoredBdSeq bd_seq(*node_store);
    EdgeSession session(session_settings(), bd_seq);
    const int next = session.prepare_connect(static_cast<std::uint64_t>(kSavedAt) * 1000).bd_seq;
    if (told.connects.count(next) != 0) {
      problems << "the next session's bdSeq " << next << " is one a CONNECT went out with; ";
    } else if (!told.connects.empty() && next < *told.connects.rbegin()) {
      problems << "the next session's bdSeq " << next << " went back below "
               << *told.connects.rbegin() << "; ";
    }
  } catch (const std::exception& error) {
    problems << "the run after the cut cannot start a session: " << error.what() << "; ";
  }
  return problems.str();
}

class EdgeNodePowerCut : public ::testing::TestWithParam<Workload> {};

TEST_P(EdgeNodePowerCut, AtAnyWriteKeepsBdSeqAheadAndProgressBehindTheBroker) {
  if (kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer does not support a child that starts threads after fork(), "
                    "as the history writer's does; the plain and ASan builds run these cuts";
  }
  const Workload& workload = GetParam();
  TempFolder folder("edge-node-power-cut");
  std::vector<PowerCutRun> references;
  for (int i = 0; i < 2; ++i) {
    const std::string path = folder.file("reference-" + std::to_string(i) + ".db");
    references.push_back(
        run_until_power_cut({}, [&](const PowerCutReport& report) { run_sessions(path, report); }));
    ASSERT_EQ(references.back().end, PowerCutRun::End::finished) << references.back().failure;
  }
  const std::uint64_t total = references[0].writes;
  ASSERT_EQ(references[1].writes, total) << "the workload is not deterministic";
  ASSERT_EQ(references[1].reports, references[0].reports);
  const Reported all = reported(references[0].reports);
  ASSERT_EQ(all.connects.size(), static_cast<std::size_t>(kSessions));
  ASSERT_FALSE(all.confirmed.empty());
  std::cout << workload.name << ": " << total << " writes\n";

  PowerCutTable table;
  // Every write, and once past the last.
  for (std::uint64_t cut = 1; cut <= total + 1; ++cut) table.cuts.push_back(cut);
  table.total = total;
  table.scatter = workload.scatter;
  table.reference = references[0].reports;
  table.path_of = [&](std::uint64_t cut) {
    return folder.file("cut-" + std::to_string(cut) + ".db");
  };
  table.work = [](const std::string& path, const PowerCutReport& report) {
    run_sessions(path, report);
  };
  table.judge = [](const std::string& path, const std::vector<std::string>& reports) {
    return check_after_cut(path, reported(reports));
  };
  const std::vector<std::string> problems = run_power_cuts(table);
  for (std::size_t i = 0; i < problems.size() && i < 5; ++i) {
    ADD_FAILURE() << workload.name << ", " << problems[i];
  }
  EXPECT_EQ(problems.size(), 0u) << "of " << table.cuts.size() << " power cuts";
}

INSTANTIATE_TEST_SUITE_P(Workloads, EdgeNodePowerCut,
                         ::testing::Values(Workload{"sessions", false},
                                           Workload{"sessions, scattered writes", true}),
                         [](const ::testing::TestParamInfo<Workload>& param) {
                           std::string name = param.param.name;
                           for (char& c : name) {
                             if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
                           }
                           return name;
                         });

}  // namespace
