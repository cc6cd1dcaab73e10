// A bounded fault soak: smd-host, run as a child process, polls four RTU
// buses (pseudo-terminal simulators, three devices each) and one TCP bus on
// 127.0.0.1 while each simulator goes through phases of faults (no answer,
// bad CRC, exception response, short answer, link closed and reopened, a mix,
// a dead slave) and of health. Every published record must be one round of
// the registers, every record must have its history row, the host's memory
// and descriptors must not grow after the first minute, and every device must
// complete rounds again soon after its faults stop.
//
// Long by design, so it is not part of the default test run: scripts/soak.sh
// builds and runs it; SMD_SOAK_SECONDS sets the length (default 180 s) and
// SMD_SOAK_LOG names a file to keep the host's messages in.
// The rotation has late, duplicated and dripping replies and half-open TCP
// connections too; SMD_SOAK_LINK_FAULTS=0 leaves them out (see
// docs/reliability.md).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/qv520_simulator.h"
#include "sim/register_image.h"
#include "store/history_store.h"
#include "support/host_config.h"
#include "support/host_process.h"
#include "support/qv520_round_image.h"

namespace {

using smd::sim::FaultPlan;
using smd::sim::QV520Simulator;
using smd::sim::RegisterImage;
using smd::sim::SimulatedSlave;
using smd::sim::SimulatorStats;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// --- the set-up ---------------------------------------------------------------

constexpr int kPtyBuses = 4;
constexpr int kDevicesPerPtyBus = 3;
constexpr int kDevicesOnTcpBus = 2;

// Every device's polling settings.
constexpr int kPollIntervalMs = 100;
constexpr int kTimeoutMs = 100;
constexpr int kRetries = 1;
constexpr int kOfflineAfterFailures = 3;
constexpr int kOfflineRetryMs = 500;

// Each bus starts clean, then repeats: faults on for kFaultyFor, then off
// for kHealthyFor. Buses are staggered so their switches do not coincide.
constexpr auto kWarmUp = std::chrono::seconds(5);
constexpr auto kFaultyFor = std::chrono::seconds(6);
constexpr auto kHealthyFor = std::chrono::seconds(4);
constexpr auto kBusStagger = std::chrono::seconds(2);

// Memory is compared from the end of the first minute on. One thing may
// still grow then without being a leak: the history connection's page cache,
// which fills with the pages written until it reaches SQLite's default bound
// of 2000 KiB (cache_size -2000). Its growth is allowed as computed from the
// database's page count, at the page size plus a generous 512 bytes of
// header and allocator overhead per page; anything else has kRssToleranceKiB.
constexpr auto kSettled = std::chrono::seconds(60);
constexpr long kRssToleranceKiB = 512;
constexpr long kPageCacheBoundKiB = 2000;
constexpr long kPageOverheadBytes = 512;
constexpr int kFdTolerance = 0;

enum class FaultKind {
  no_answer,
  bad_crc,
  exception,
  short_answer,
  link,
  mixed,
  dead,
  late_reply,
  duplicate,
  drip,
  half_open
};
constexpr FaultKind kRotation[] = {
    FaultKind::no_answer, FaultKind::bad_crc, FaultKind::exception, FaultKind::short_answer,
    FaultKind::link,      FaultKind::mixed,   FaultKind::dead};
// Faults that leave a stale or slow answer on the line, or a TCP connection
// that accepts requests and never answers them.
constexpr FaultKind kLinkFaults[] = {FaultKind::late_reply, FaultKind::duplicate, FaultKind::drip,
                                     FaultKind::half_open};
// A late reply comes after the master's timeout; a dripping one keeps each
// byte within it, so that only a bound on the whole request ends it.
constexpr int kLateMs = 5 * kTimeoutMs / 2;
constexpr int kDripMs = kTimeoutMs / 10;
// The longest answer: 32 registers in an RTU frame.
constexpr int kLongestAnswerBytes = 5 + 2 * 32;

// The link faults are in the rotation unless SMD_SOAK_LINK_FAULTS=0.
bool link_faults_on() {
  const char* text = std::getenv("SMD_SOAK_LINK_FAULTS");
  return text == nullptr || std::string(text) != "0";
}

std::vector<FaultKind> rotation() {
  std::vector<FaultKind> kinds(std::begin(kRotation), std::end(kRotation));
  if (link_faults_on()) kinds.insert(kinds.end(), std::begin(kLinkFaults), std::end(kLinkFaults));
  return kinds;
}

const char* kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::no_answer:
      return "no answer";
    case FaultKind::bad_crc:
      return "bad CRC";
    case FaultKind::exception:
      return "exception";
    case FaultKind::short_answer:
      return "short answer";
    case FaultKind::link:
      return "link reopened";
    case FaultKind::mixed:
      return "mixed";
    case FaultKind::dead:
      return "dead slave";
    case FaultKind::late_reply:
      return "late reply";
    case FaultKind::duplicate:
      return "duplicated reply";
    case FaultKind::drip:
      return "dripping reply";
    case FaultKind::half_open:
      return "half-open";
  }
  return "?";
}

FaultPlan plan_for(FaultKind kind, std::uint64_t seed) {
  FaultPlan plan;
  plan.seed = seed;
  plan.exception_code = 2;  // an exception that fails the round it hits
  switch (kind) {
    case FaultKind::no_answer:
      plan.no_answer = 0.25;
      break;
    case FaultKind::bad_crc:
      plan.bad_crc = 0.25;
      break;
    case FaultKind::exception:
      plan.exception = 0.25;
      break;
    case FaultKind::short_answer:
      plan.short_answer = 0.25;
      break;
    case FaultKind::link:
      break;
    case FaultKind::mixed:
      plan.no_answer = plan.bad_crc = plan.exception = plan.short_answer = 0.06;
      break;
    case FaultKind::dead:
      plan.no_answer = 1.0;
      break;
    case FaultKind::late_reply:
      plan.late_reply = 0.1;
      break;
    case FaultKind::duplicate:
      plan.duplicate = 0.1;
      break;
    case FaultKind::drip:
      plan.drip = 0.1;
      break;
    case FaultKind::half_open:
      plan.half_open = 0.05;
      break;
  }
  plan.late_ms = kLateMs;
  plan.drip_ms = kDripMs;
  return plan;
}

// How often the line is closed and reopened while such a phase lasts.
std::optional<std::chrono::milliseconds> reopen_every(FaultKind kind) {
  if (kind == FaultKind::link) return std::chrono::milliseconds(500);
  if (kind == FaultKind::mixed) return std::chrono::milliseconds(2000);
  return std::nullopt;
}

std::chrono::seconds soak_length() {
  const char* text = std::getenv("SMD_SOAK_SECONDS");
  if (text == nullptr || *text == '\0') return std::chrono::seconds(180);
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  if (*end != '\0' || seconds < 20 || seconds > 24 * 3600) {
    ADD_FAILURE() << "SMD_SOAK_SECONDS=" << text << ": expected 20..86400 seconds; using 180";
    return std::chrono::seconds(180);
  }
  return std::chrono::seconds(seconds);
}

struct Bus {
  int index = 0;
  std::unique_ptr<QV520Simulator> simulator;
  std::vector<std::uint32_t> devices;
  bool faulty = false;
  FaultKind kind = FaultKind::no_answer;
  Clock::time_point next_reopen{};
  std::uint64_t reopens = 0;
  std::map<FaultKind, int> phases;
};

// A device of the soak on `transport`, with every device's polling settings.
Json::Value soak_device(std::uint32_t data_id, Json::Value transport) {
  transport["timeoutMs"] = kTimeoutMs;
  transport["retries"] = kRetries;
  Json::Value entry =
      host_config::device(static_cast<int>(data_id), std::move(transport), kPollIntervalMs);
  entry["offlineAfterFailures"] = kOfflineAfterFailures;
  entry["offlineRetryMs"] = kOfflineRetryMs;
  return entry;
}

// --- watching the host -----------------------------------------------------------

// Reads the records file as the host appends to it, whole lines only.
class LineTail {
 public:
  explicit LineTail(std::string path) : path_(std::move(path)) {}
  ~LineTail() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineTail(const LineTail&) = delete;
  LineTail& operator=(const LineTail&) = delete;

  std::vector<std::string> new_lines() {
    std::vector<std::string> lines;
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return lines;
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd_, chunk, sizeof chunk)) > 0;) {
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(pending_.substr(start, end - start));
    }
    pending_.erase(0, start);
    return lines;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string pending_;
};

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int open_fds(pid_t pid) {
  std::error_code error;
  int count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

// The history database's size in pages, as a reader sees it (write-ahead
// log included), while the host writes to it.
class PageCount {
 public:
  explicit PageCount(std::string path) : path_(std::move(path)) {}
  ~PageCount() { sqlite3_close(db_); }
  PageCount(const PageCount&) = delete;
  PageCount& operator=(const PageCount&) = delete;

  long pages() { return pragma("PRAGMA page_count"); }
  long page_size() { return pragma("PRAGMA page_size"); }

 private:
  long pragma(const char* sql) {
    if (db_ == nullptr &&
        sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
      return -1;
    }
    sqlite3_stmt* statement = nullptr;
    long value = -1;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      value = static_cast<long>(sqlite3_column_int64(statement, 0));
    }
    sqlite3_finalize(statement);
    return value;
  }

  std::string path_;
  sqlite3* db_ = nullptr;
};

struct Sample {
  double at_s;
  long rss_kib;
  int fds;
  long db_pages;
};

// A bus's faults stopped at `since`; each of its devices owes a round.
struct Recovery {
  Clock::time_point since;
  std::uint32_t device;
  std::optional<double> took_ms;
  bool was_offline = false;
  bool given_up = false;  // faults came back first
};

struct DeviceWatch {
  std::vector<Record> records;
  std::optional<std::uint64_t> last_round;
  bool offline = false;
};

class SoakWatch {
 public:
  explicit SoakWatch(const RegisterImage& image) : image_(image) {}

  // Takes the host's lines in the order it wrote them.
  void take(const std::string& line, Clock::time_point seen) {
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::istringstream in(line);
    std::string errors;
    if (!Json::parseFromStream(builder, in, &value, &errors) || !value.isObject()) {
      ++malformed_;
      if (malformed_ <= 5) ADD_FAILURE() << "not a JSON object: " << line;
      return;
    }
    const std::uint32_t id = value["dataId"].asUInt();
    DeviceWatch& device = devices_[id];
    const std::string type = value["type"].asString();
    if (type == "status") {
      device.offline = value["status"].asString() == "offline";
      ++(device.offline ? offline_lines_ : online_lines_);
      return;
    }
    if (type == "alarm") return;
    if (type != "record") {
      ++malformed_;
      if (malformed_ <= 5) ADD_FAILURE() << "a line of no known type: " << line;
      return;
    }
    std::optional<Record> record = parse_record_line(line);
    if (!record) return;
    check(*record, device);
    for (Recovery& r : recoveries_) {
      if (r.device != id || r.took_ms || r.given_up || seen < r.since) continue;
      r.took_ms = Millis(seen - r.since).count();
      r.was_offline = device.offline;
    }
    device.records.push_back(std::move(*record));
  }

  void faults_stopped(const Bus& bus, Clock::time_point at) {
    for (std::uint32_t id : bus.devices)
      recoveries_.push_back({at, id, std::nullopt, false, false});
  }

  bool all_recovered() const {
    return std::all_of(recoveries_.begin(), recoveries_.end(),
                       [](const Recovery& r) { return r.took_ms || r.given_up; });
  }
  // The recoveries still owed by `devices` when their bus turns faulty again.
  std::vector<Recovery> give_up_pending(const std::vector<std::uint32_t>& devices) {
    std::vector<Recovery> missing;
    for (Recovery& r : recoveries_) {
      if (r.took_ms || r.given_up) continue;
      if (std::find(devices.begin(), devices.end(), r.device) == devices.end()) continue;
      r.given_up = true;
      missing.push_back(r);
    }
    return missing;
  }

  const std::map<std::uint32_t, DeviceWatch>& devices() const { return devices_; }
  const std::vector<Recovery>& recoveries() const { return recoveries_; }
  std::uint64_t checked() const { return checked_; }
  std::uint64_t wrong() const { return wrong_; }
  std::uint64_t backwards() const { return backwards_; }
  std::uint64_t malformed() const { return malformed_; }
  std::uint64_t offline_lines() const { return offline_lines_; }

 private:
  void check(const Record& r, DeviceWatch& device) {
    ++checked_;
    if (r.bytes.size() != 91u) {
      if (++wrong_ <= 5)
        ADD_FAILURE() << "record of device " << r.data_id << ": " << r.bytes.size() << " bytes";
      return;
    }
    const std::uint64_t round = record_round(r.bytes);
    const std::vector<unsigned char> expected = expected_record(image_, r.data_id, round);
    if (!std::equal(expected.begin(), expected.end(), r.bytes.begin())) {
      if (++wrong_ <= 5) {
        ADD_FAILURE() << "record " << device.records.size() << " of device " << r.data_id
                      << " is not round " << round << " of the registers";
      }
    }
    // Rounds only go forward; the counter register wraps at 65536.
    if (device.last_round) {
      const std::uint16_t step = static_cast<std::uint16_t>(round - *device.last_round);
      if (step == 0 || step >= 0x8000) {
        if (++backwards_ <= 5) {
          ADD_FAILURE() << "device " << r.data_id << ": round " << round << " after round "
                        << *device.last_round;
        }
      }
    }
    device.last_round = round;
  }

  const RegisterImage& image_;
  std::map<std::uint32_t, DeviceWatch> devices_;
  std::vector<Recovery> recoveries_;
  std::uint64_t checked_ = 0, wrong_ = 0, backwards_ = 0, malformed_ = 0;
  std::uint64_t offline_lines_ = 0, online_lines_ = 0;
};

// "device 11: 930 rounds completed, 41 failed, 37 timeouts; ..."
struct HostRounds {
  std::uint64_t completed = 0, failed = 0, timeouts = 0;
  int devices = 0;
};
HostRounds host_rounds(const std::string& err) {
  HostRounds total;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    unsigned id = 0;
    unsigned long long completed = 0, failed = 0, timeouts = 0;
    // The summary follows the diagnostics' time and level word.
    const auto text = line.find(" info device ");
    if (text == std::string::npos ||
        std::sscanf(line.c_str() + text,
                    " info device %u: %llu rounds completed, %llu failed, %llu timeouts", &id,
                    &completed, &failed, &timeouts) != 4) {
      continue;
    }
    total.completed += completed;
    total.failed += failed;
    total.timeouts += timeouts;
    ++total.devices;
  }
  return total;
}

// --- the soak ------------------------------------------------------------------

TEST(FaultSoak, RecordsHistoryMemoryAndRecoveryHoldUnderRotatingFaults) {
  const auto length = soak_length();
  const std::vector<FaultKind> kinds = rotation();
  TempFolder folder("smd-soak");
  const RegisterImage image = RegisterImage::load(folder.write("registers.json", register_file()));

  std::vector<Bus> buses(kPtyBuses + 1);
  host_config::HostConfig config;
  for (int b = 0; b < kPtyBuses; ++b) {
    Bus& bus = buses[static_cast<std::size_t>(b)];
    bus.index = b;
    const std::string line = folder.file("line-" + std::to_string(b));
    // Each device on a line answers at an address of its own.
    std::vector<SimulatedSlave> slaves;
    for (int k = 1; k <= kDevicesPerPtyBus; ++k) slaves.push_back({k, image});
    bus.simulator = QV520Simulator::serve_pty(std::move(slaves), line);
    for (int k = 1; k <= kDevicesPerPtyBus; ++k) {
      bus.devices.push_back(static_cast<std::uint32_t>(10 * (b + 1) + k));
      config.add(soak_device(bus.devices.back(), host_config::rtu_line(line, k)));
    }
  }
  Bus& tcp = buses.back();
  tcp.index = kPtyBuses;
  std::vector<SimulatedSlave> tcp_slaves;
  for (int k = 1; k <= kDevicesOnTcpBus; ++k) tcp_slaves.push_back({2 + k, image});
  tcp.simulator = QV520Simulator::serve_tcp(std::move(tcp_slaves), "127.0.0.1", 0);
  for (int k = 1; k <= kDevicesOnTcpBus; ++k) {
    tcp.devices.push_back(static_cast<std::uint32_t>(10 * (kPtyBuses + 1) + k));
    config.add(soak_device(tcp.devices.back(),
                           host_config::tcp("127.0.0.1", tcp.simulator->tcp_port(), 2 + k)));
  }

  const std::string records = folder.file("records.jsonl");
  const std::string history = folder.file("history.db");
  HostProcess host(folder, {"run", "--config", config.write(folder), "--records", records,
                            "--history", history});
  SoakWatch watch(image);
  LineTail tail(records);
  PageCount database(history);
  std::vector<Sample> samples;
  std::vector<std::string> late;  // devices that had not recovered when faults came back

  const auto started = Clock::now();
  const auto faults_end = started + length;
  auto next_sample = started;
  auto drain = [&] {
    const auto now = Clock::now();
    for (const std::string& line : tail.new_lines()) watch.take(line, now);
  };

  while (Clock::now() < faults_end) {
    const auto now = Clock::now();
    for (Bus& bus : buses) {
      const auto offset = kWarmUp + kBusStagger * bus.index;
      bool faulty = false;
      FaultKind kind = bus.kind;
      std::uint64_t phase = 0;
      if (now - started >= offset) {
        const auto into = now - started - offset;
        phase = static_cast<std::uint64_t>(into / (kFaultyFor + kHealthyFor));
        faulty = into - (kFaultyFor + kHealthyFor) * phase < kFaultyFor;
        kind = kinds[(phase + static_cast<std::uint64_t>(bus.index)) % kinds.size()];
      }
      if (faulty && !bus.faulty) {
        drain();
        for (const Recovery& r : watch.give_up_pending(bus.devices)) {
          late.push_back("device " + std::to_string(r.device));
        }
        bus.kind = kind;
        ++bus.phases[kind];
        bus.simulator->set_faults(plan_for(kind, 1000u * (bus.index + 1) + phase));
        bus.next_reopen = now;
      } else if (!faulty && bus.faulty) {
        bus.simulator->set_faults(FaultPlan{});
        watch.faults_stopped(bus, Clock::now());
      }
      bus.faulty = faulty;
      if (bus.faulty && reopen_every(bus.kind) && now >= bus.next_reopen) {
        bus.simulator->reopen_link();
        ++bus.reopens;
        bus.next_reopen = now + *reopen_every(bus.kind);
      }
    }
    drain();
    if (now >= next_sample) {
      samples.push_back({std::chrono::duration<double>(now - started).count(), rss_kib(host.pid()),
                         open_fds(host.pid()), database.pages()});
      next_sample += std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // All faults off: every device must come back before the host is stopped.
  for (Bus& bus : buses) {
    if (!bus.faulty) continue;
    bus.simulator->set_faults(FaultPlan{});
    watch.faults_stopped(bus, Clock::now());
    bus.faulty = false;
  }
  const bool came_back = eventually([&] {
    drain();
    return watch.all_recovered();
  });
  samples.push_back({std::chrono::duration<double>(Clock::now() - started).count(),
                     rss_kib(host.pid()), open_fds(host.pid()), database.pages()});
  host.signal(SIGTERM);
  const int status = host.wait();
  drain();
  const std::string err = host.err();
  // The host's messages outlive the soak's folder when asked for.
  if (const char* log = std::getenv("SMD_SOAK_LOG"); log != nullptr && *log != '\0') {
    std::ofstream(log, std::ios::binary) << err;
  }
  ASSERT_EQ(status, 0) << err;
  EXPECT_TRUE(came_back) << "some device did not complete a round after the last faults stopped";
  EXPECT_EQ(err.find("polling stopped"), std::string::npos) << err;

  // Records: every one the true registers of its round.
  EXPECT_EQ(watch.wrong(), 0u);
  EXPECT_EQ(watch.backwards(), 0u);
  EXPECT_EQ(watch.malformed(), 0u);

  // History: the same records, one row each, in the order each device published them.
  const auto store = smd::store::HistoryStore::open_read_only(history);
  std::uint64_t rows = 0, lost = 0, differing = 0;
  for (const auto& [id, device] : watch.devices()) {
    const std::vector<smd::store::StoredRecord> saved = store->query(id, std::nullopt);
    rows += saved.size();
    if (saved.size() < device.records.size()) lost += device.records.size() - saved.size();
    EXPECT_EQ(saved.size(), device.records.size()) << "device " << id;
    for (std::size_t i = 0; i < std::min(saved.size(), device.records.size()); ++i) {
      const Record& r = device.records[i];
      if (saved[i].record != std::string(r.bytes.begin(), r.bytes.end()) ||
          saved[i].time != r.time) {
        if (++differing <= 5) ADD_FAILURE() << "device " << id << ": row " << i << " differs";
      }
    }
  }
  EXPECT_EQ(store->query(std::nullopt, std::nullopt).size(), rows) << "rows of unknown devices";
  for (const Bus& bus : buses) {
    for (std::uint32_t id : bus.devices) {
      EXPECT_GT(watch.devices().count(id) ? watch.devices().at(id).records.size() : 0u, 0u)
          << "device " << id << " published nothing";
    }
  }

  // Recovery: within two intervals (the back-off interval for a device that
  // was offline) and the retries of the one request in flight when the
  // faults stopped.
  // With the link faults, a late or dripping answer the simulator was still
  // sending when they stopped holds the line that much longer.
  const double slowest_answer_ms =
      link_faults_on() ? std::max(kLateMs, kLongestAnswerBytes * kDripMs) : 0;
  const double in_flight_ms = (kRetries + 1) * kTimeoutMs + slowest_answer_ms;
  const double online_bound_ms = 2.0 * kPollIntervalMs + in_flight_ms;
  const double offline_bound_ms = 2.0 * kOfflineRetryMs + in_flight_ms;
  double worst_online = 0, worst_offline = 0;
  int recovered = 0, over_bound = 0;
  for (const Recovery& r : watch.recoveries()) {
    if (!r.took_ms) continue;
    ++recovered;
    double& worst = r.was_offline ? worst_offline : worst_online;
    worst = std::max(worst, *r.took_ms);
    if (*r.took_ms > (r.was_offline ? offline_bound_ms : online_bound_ms)) {
      ++over_bound;
      ADD_FAILURE() << "device " << r.device << " took " << *r.took_ms << " ms to complete a round"
                    << (r.was_offline ? " (offline)" : "") << " after its faults stopped";
    }
  }
  EXPECT_TRUE(late.empty()) << late.size() << " devices never recovered in a healthy phase, first "
                            << late.front();

  // Memory and descriptors: nothing grows once the first minute is over,
  // but for the page cache filling up to its bound.
  const bool long_enough = length >= kSettled + std::chrono::seconds(60);
  const double settled_s = std::chrono::duration<double>(kSettled).count();
  const double warm_s = std::chrono::duration<double>(kWarmUp).count();
  const long bytes_per_page = database.page_size() + kPageOverheadBytes;
  const auto cache_kib = [&](long pages) {
    return std::min(kPageCacheBoundKiB, pages < 0 ? 0 : pages * bytes_per_page / 1024);
  };
  Sample warm{}, settled{}, last{};
  long peak_after = -1, allowed = -1;
  int peak_fds_after = -1;
  for (const Sample& s : samples) {
    if (s.at_s <= warm_s) warm = s;
    if (s.at_s <= settled_s) {
      settled = s;
      continue;
    }
    peak_after = std::max(peak_after, s.rss_kib);
    peak_fds_after = std::max(peak_fds_after, s.fds);
    last = s;
  }
  if (last.at_s > 0) {
    allowed =
        settled.rss_kib + kRssToleranceKiB + cache_kib(last.db_pages) - cache_kib(settled.db_pages);
  }
  if (long_enough) {
    EXPECT_LE(peak_after, allowed) << "resident memory grew after the first minute";
    EXPECT_LE(peak_fds_after, settled.fds + kFdTolerance)
        << "open descriptors grew after the first minute";
  }

  // The figures.
  const HostRounds host_totals = host_rounds(err);
  SimulatorStats faults;
  std::uint64_t reopens = 0;
  std::map<FaultKind, int> phases;
  for (const Bus& bus : buses) {
    const SimulatorStats s = bus.simulator->stats();
    faults.requests += s.requests;
    faults.answered += s.answered;
    faults.no_answer += s.no_answer;
    faults.bad_crc += s.bad_crc;
    faults.exception += s.exception;
    faults.short_answer += s.short_answer;
    faults.late_reply += s.late_reply;
    faults.duplicate += s.duplicate;
    faults.drip += s.drip;
    faults.half_open += s.half_open;
    reopens += bus.reopens;
    for (const auto& [kind, count] : bus.phases) phases[kind] += count;
  }
  EXPECT_GT(faults.no_answer, 0u);
  EXPECT_GT(faults.bad_crc, 0u);
  EXPECT_GT(faults.exception, 0u);
  EXPECT_GT(faults.short_answer, 0u);
  if (link_faults_on() && length >= std::chrono::seconds(10 * 11)) {
    EXPECT_GT(faults.late_reply, 0u);
    EXPECT_GT(faults.duplicate, 0u);
    EXPECT_GT(faults.drip, 0u);
    EXPECT_GT(faults.half_open, 0u);
  }
  EXPECT_GT(reopens, 0u);

  std::printf("soak: %lld s of faults, %zu buses (%d pty x %d devices, 1 tcp x %d devices)\n",
              static_cast<long long>(length.count()), buses.size(), kPtyBuses, kDevicesPerPtyBus,
              kDevicesOnTcpBus);
  std::printf("soak: fault phases:");
  for (const auto& [kind, count] : phases) std::printf(" %s %d,", kind_name(kind), count);
  std::printf("\n");
  std::printf("soak: rounds %llu completed, %llu failed, %llu timeouts (%d device summaries)\n",
              static_cast<unsigned long long>(host_totals.completed),
              static_cast<unsigned long long>(host_totals.failed),
              static_cast<unsigned long long>(host_totals.timeouts), host_totals.devices);
  std::printf(
      "soak: requests %llu, answered %llu; faults injected: no answer %llu, bad CRC %llu, "
      "exception %llu, short answer %llu, link reopened %llu, late %llu, duplicated %llu, "
      "dripping %llu, half-open %llu%s\n",
      static_cast<unsigned long long>(faults.requests),
      static_cast<unsigned long long>(faults.answered),
      static_cast<unsigned long long>(faults.no_answer),
      static_cast<unsigned long long>(faults.bad_crc),
      static_cast<unsigned long long>(faults.exception),
      static_cast<unsigned long long>(faults.short_answer),
      static_cast<unsigned long long>(reopens), static_cast<unsigned long long>(faults.late_reply),
      static_cast<unsigned long long>(faults.duplicate),
      static_cast<unsigned long long>(faults.drip),
      static_cast<unsigned long long>(faults.half_open),
      link_faults_on() ? "" : " (link faults off; SMD_SOAK_LINK_FAULTS=1 adds them)");
  std::printf(
      "soak: records checked %llu, wrong %llu, out of order %llu; history rows %llu, lost %llu, "
      "differing %llu; offline status lines %llu\n",
      static_cast<unsigned long long>(watch.checked()),
      static_cast<unsigned long long>(watch.wrong()),
      static_cast<unsigned long long>(watch.backwards()), static_cast<unsigned long long>(rows),
      static_cast<unsigned long long>(lost), static_cast<unsigned long long>(differing),
      static_cast<unsigned long long>(watch.offline_lines()));
  std::printf(
      "soak: host RSS %ld KiB at %.0f s, %ld KiB at %.0f s, peak after that %ld KiB, last %ld KiB; "
      "allowed %ld KiB (%ld KiB + page cache growth from %ld to %ld database pages%s); open fds "
      "%d at %.0f s, peak after %d, last %d\n",
      warm.rss_kib, warm.at_s, settled.rss_kib, settled.at_s, peak_after, last.rss_kib, allowed,
      kRssToleranceKiB, settled.db_pages, last.db_pages,
      long_enough ? "" : "; not checked: shorter than 2 minutes", settled.fds, settled.at_s,
      peak_fds_after, last.fds);
  std::printf(
      "soak: recovery after faults stopped: %d recoveries, max %.0f ms online (bound %.0f ms), "
      "max %.0f ms offline (bound %.0f ms), %d over the bound, %zu never\n",
      recovered, worst_online, online_bound_ms, worst_offline, offline_bound_ms, over_bound,
      late.size());
  std::fflush(stdout);
}

}  // namespace
