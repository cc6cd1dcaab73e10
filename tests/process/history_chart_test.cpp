// The status page's chart and download, from a real run's history: the
// chart is thinned on the host (at most a thousand parts, a spike kept as
// its part's max), the download has every row of the span in the history
// command's CSV, and bad requests are refused with a status and a reason.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/reader.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "records/record_time.h"
#include "store/history_store.h"
#include "support/history_rows.h"
#include "support/host_config.h"
#include "support/host_process.h"
#include "support/metrics_listener.h"

namespace {

using host_config::HostConfig;
using smd::records::SystemClock;
using smd::store::HistoryStore;

// At one row a second, 3,000 rows fill 50 minutes, which leaves room inside the one-hour span for
// the tests to run before rows age out of it.
constexpr int kRowsInTheHour = 3000;
constexpr int kOlderRows = 10;  // two days old: in the week, not in the day
constexpr float kSpike = 99999.0f;

// Empty on malformed JSON. The parser's own message is dropped, so the caller prints the body it
// failed on.
std::optional<Json::Value> parse(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &value, &errors)) return std::nullopt;
  return value;
}

// Device 7's rows: one every second over the last hour, val_0500 counting
// up from 1 with one spike, and a few from two days ago.
void fill_history(const std::string& path) {
  // The store closes when this function returns, before the host opens the same file.
  const std::unique_ptr<HistoryStore> store = HistoryStore::open(path);
  const SystemClock::time_point now = SystemClock::now();
  const auto save = [&](SystemClock::time_point at, int counter, float value) {
    std::vector<unsigned char> bytes =
        smd_test::record_bytes(7, static_cast<std::uint16_t>(counter));
    // Copied byte by byte because the offset into the record need not be aligned for a float.
    std::memcpy(bytes.data() + qv520::kVal0500Offset, &value, sizeof value);
    // A failed ASSERT returns from this lambda only: the loops below go on saving.
    ASSERT_TRUE(
        store->save(7, kQV520RecordType, smd::records::clock_text(at), bytes.data(), bytes.size()))
        << store->last_error();
  };
  // The value 5 lies between the hour's least and its spike, so the week's chart has the same
  // extremes as the hour's.
  for (int i = 0; i < kOlderRows; ++i)
    save(now - std::chrono::hours(48) + std::chrono::seconds(i), i, 5);
  for (int i = 0; i < kRowsInTheHour; ++i) {
    // The first row is 3,060 s old and the last 61 s, so none lies in the future and the oldest
    // has 540 s before it leaves the hour.
    const auto at = now - std::chrono::seconds(kRowsInTheHour + 60) + std::chrono::seconds(i);
    // Values cycle through 1 to 100. Row 1234 would have been 35 and is the spike instead.
    save(at, i, i == 1234 ? kSpike : static_cast<float>(1 + i % 100));
  }
}

// A port nothing listens on: the run's device 7 adds no rows of its own.
int closed_port() {
  httplib::Server probe;
  const int port = probe.bind_to_any_port("127.0.0.1");
  probe.stop();
  return port;
}

// Holds its own copies, since the client and its result end with get().
struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
};

// Empty only when no HTTP answer came at all. A refusal such as 400 is still an Answer, so tests
// check for a value first and the status second.
std::optional<Answer> get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  const httplib::Result result = client.Get(path.c_str());
  if (!result) return std::nullopt;
  return Answer{result->status, result->body, result->headers};
}

// Counts newlines, so a last line without one is not counted.
std::size_t lines_of(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// One host and one filled history serve the whole suite. The tests only read from them, so they
// can run in any order.
class HistoryChart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder("smd-chart");
    fill_history(folder_->file("history.db"));
    HostConfig config;
    // A reference into the config: name, label and unit must be set before config.write() below
    // puts the file on disk.
    Json::Value& seven =
        config.add(host_config::device(7, host_config::tcp("127.0.0.1", closed_port()), 1000));
    // The angle brackets and the non-ASCII unit below must come back unchanged in the chart's
    // JSON.
    seven["name"] = "boiler <north>";
    seven["signals"]["val_0500"]["label"] = "flow";
    seven["signals"]["val_0500"]["unit"] = "m³/h";
    host_ = new HostProcess(*folder_, {"run", "--config", config.write(*folder_), "--history",
                                       folder_->file("history.db"), "--metrics", "127.0.0.1:0"});
    std::optional<int> port;
    ASSERT_TRUE(eventually([&] { return (port = served_port(host_->err())).has_value(); }))
        << host_->err();
    port_ = *port;
    // The listener answers from before the devices are set up.
    ASSERT_TRUE(eventually([] {
      // No answer yet, or a status without device 7, both count as not ready and are asked again.
      const std::optional<Answer> status = get(port_, "/api/v1/status");
      return status && status->body.find("\"dataId\":7") != std::string::npos;
    })) << host_->err();
  }
  static void TearDownTestSuite() {
    // The host goes first, as its config and database are in the folder.
    delete host_;
    delete folder_;
  }

  // Static because gtest makes a new fixture object for each test, while these last for the suite.
  static TempFolder* folder_;
  static HostProcess* host_;
  static int port_;
};

TempFolder* HistoryChart::folder_ = nullptr;
HostProcess* HistoryChart::host_ = nullptr;
int HistoryChart::port_ = 0;

TEST_F(HistoryChart, TheChartIsThinnedOnTheHostWithItsSpikeAndItsLabels) {
  struct Case {
    const char* span;
    int rows;
    std::int64_t part_ms;  // the day and the week in whole minutes, from the minute summary
  };
  // The part lengths follow from the limit of 1,000. An hour is 3,600,000 ms, or 999.7 parts of
  // 3,601 ms. A day in 2-minute parts is 720, where single minutes would give 1,440. A week in
  // 11-minute parts is about 916, where 10 minutes would give 1,008.
  for (const Case& c : {Case{"1h", kRowsInTheHour, 3601}, Case{"1d", kRowsInTheHour, 120'000},
                        Case{"1w", kRowsInTheHour + kOlderRows, 660'000}}) {
    SCOPED_TRACE(c.span);
    const std::optional<Answer> answer =
        get(port_, std::string("/api/v1/history?device=7&span=") + c.span);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->status, 200) << answer->body;
    const std::optional<Json::Value> chart = parse(answer->body);
    ASSERT_TRUE(chart.has_value()) << answer->body;
    // Counts the stored rows behind the chart, not its points: 3,000 for the hour, against at most
    // 1,000 times.
    EXPECT_EQ((*chart)["rows"].asInt(), c.rows);
    EXPECT_EQ((*chart)["name"].asString(), "boiler <north>");
    const Json::Value& times = (*chart)["times"];
    EXPECT_GT(times.size(), 0u);
    EXPECT_LE(times.size(), 1000u);
    EXPECT_EQ((*chart)["bucketMs"].asInt64(), c.part_ms);
    for (const Json::Value& t : times) {
      // Each time is a whole number of parts after sinceMs, for the hour 0, 3601, 7202 and so on.
      EXPECT_EQ((t.asInt64() - (*chart)["sinceMs"].asInt64()) % c.part_ms, 0);
    }
    const Json::Value* flow = nullptr;
    for (const Json::Value& s : (*chart)["signals"]) {
      // The three arrays run parallel to times: the same index means the same part.
      EXPECT_EQ(s["min"].size(), times.size());
      EXPECT_EQ(s["max"].size(), times.size());
      EXPECT_EQ(s["avg"].size(), times.size());
      if (s["signal"].asString() == "val_0500") flow = &s;
    }
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ((*flow)["label"].asString(), "flow");
    EXPECT_EQ((*flow)["unit"].asString(), "m³/h");
    double greatest = 0;
    // Starts above every saved value. A null among the minimums would read as 0 and fail the check
    // for 1.
    double least = 1e9;
    for (const Json::Value& v : (*flow)["max"]) greatest = std::max(greatest, v.asDouble());
    for (const Json::Value& v : (*flow)["min"]) least = std::min(least, v.asDouble());
    // The average would hide it: in the week's 660 s part, among 660 rows, it comes to only about
    // 200.
    EXPECT_EQ(greatest, kSpike);  // one row of 3,000, still there
    EXPECT_EQ(least, 1.0);
  }
}

TEST_F(HistoryChart, TheDownloadHasEveryRowOfTheSpanAsTheHistoryCommandWritesThem) {
  const std::optional<Answer> week = get(port_, "/api/v1/history.csv?device=7&span=1w");
  ASSERT_TRUE(week.has_value());
  ASSERT_EQ(week->status, 200) << week->body;
  EXPECT_EQ(week->headers.find("Content-Type")->second, "text/csv; charset=utf-8");
  // The length is not announced ahead. The client joins the chunks, so body is the complete CSV.
  EXPECT_EQ(week->headers.find("Transfer-Encoding")->second, "chunked");
  EXPECT_EQ(week->headers.find("Content-Disposition")->second,
            "attachment; filename=\"device-7-1w.csv\"");
  // No span is given here, yet the outputs can match byte for byte: every saved row is within the
  // week, and device 7 adds none during the run.
  const HostRun printed = run_host(*folder_, {"history", "--db", folder_->file("history.db"),
                                              "--device", "7", "--format", "csv"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  // A header and 3,010 rows. Without this count, two equally incomplete outputs would pass the
  // comparison below.
  EXPECT_EQ(lines_of(week->body), 1u + kRowsInTheHour + kOlderRows);
  EXPECT_EQ(week->body, printed.out);

  const std::optional<Answer> hour = get(port_, "/api/v1/history.csv?device=7&span=1h");
  ASSERT_TRUE(hour.has_value());
  // The ten rows from two days ago are left out.
  EXPECT_EQ(lines_of(hour->body), 1u + kRowsInTheHour);
}

TEST_F(HistoryChart, BadRequestsAreRefusedWithAStatusAndAReason) {
  struct Case {
    const char* target;
    int status;
    // A piece of the reason, not its full text.
    const char* says;
  };
  // Malformed, missing, repeated and unknown parameters give 400. Device 8 is a well-formed id
  // that the config does not have, hence 404.
  const Case cases[] = {
      {"/api/v1/history?device=7", 400, "span"},
      {"/api/v1/history?device=7&span=2h", 400, "1h, 1d, 1w"},
      {"/api/v1/history?device=seven&span=1h", 400, "data id"},
      {"/api/v1/history?device=99999999999&span=1h", 400, "data id"},
      {"/api/v1/history?device=7&span=1h&span=1d", 400, "expected"},
      {"/api/v1/history?device=7&span=1h&sql=drop", 400, "expected"},
      {"/api/v1/history.csv?span=1h", 400, "device"},
      {"/api/v1/history?device=8&span=1h", 404, "not in this run's config"},
      {"/api/v1/history.csv?device=8&span=1h", 404, "not in this run's config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::optional<Answer> answer = get(port_, c.target);
    // Having no answer ends the test, while a wrong status or reason lets the remaining cases run.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_NE(answer->body.find(c.says), std::string::npos) << answer->body;
  }
}

// Needs a host of its own, since the suite's host runs with a history.
TEST(HistoryChartWithoutHistory, SaysTheHistoryIsOff) {
  // Declared before the host, so it is destroyed after it.
  TempFolder folder("smd-chart-off");
  HostConfig config;
  config.add(host_config::device(7, host_config::tcp("127.0.0.1", closed_port()), 1000));
  HostProcess host(folder, {"run", "--config", config.write(folder), "--metrics", "127.0.0.1:0"});
  std::optional<int> port;
  ASSERT_TRUE(eventually([&] { return (port = served_port(host.err())).has_value(); }))
      << host.err();
  ASSERT_TRUE(eventually([&] {
    const std::optional<Answer> status = get(*port, "/api/v1/status");
    return status && status->body.find("\"dataId\":7") != std::string::npos;
  })) << host.err();
  // Both requests are well formed and name a configured device, which leaves the absent history as
  // the cause of the 409.
  for (const char* target :
       {"/api/v1/history?device=7&span=1h", "/api/v1/history.csv?device=7&span=1d"}) {
    const std::optional<Answer> answer = get(*port, target);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 409) << target;
    EXPECT_NE(answer->body.find("--history"), std::string::npos) << answer->body;
  }
}

}  // namespace
