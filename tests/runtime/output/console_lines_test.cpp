#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/console_origin.h"
#include "output/console_capture.h"
#include "output/device_log.h"
#include "output/line_sink.h"
#include "output/line_writer.h"
#include "output/output_file.h"
#include "records/record_time.h"
#include "support/device_log_lines.h"
#include "support/temp_folder.h"

using namespace smd::base;
using namespace smd::records;
using namespace smd::output;

namespace {

class ConsoleLines : public ::testing::Test {
 protected:
  TempFolder folder_{"console-lines"};
};

}  // namespace

// Devices write "rvSize is " and the count as two pieces, from every bus
// thread at once, while record lines are written too: the console lines
// arrive whole in the device log, the records whole in theirs, and nothing
// reaches standard output.
TEST_F(ConsoleLines, PiecesOfOneLineAreNeverSplitByAnotherThread) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 2000;
  const std::string record = R"({"dataId":7,"recordType":5050})";
  const std::string log_path = folder_.file("device.log");
  const std::string records_path = folder_.file("records.jsonl");
  LineWriter::Counts console_counts, record_counts;
  testing::internal::CaptureStdout();
  {
    ConsoleCapture capture;
    auto console =
        std::make_shared<LineWriter>("device log", open_output_file(log_path, "device log"));
    capture.attach(console);
    const auto sink = LineSink::open(records_path);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLinesPerThread; ++i) {
          std::cout << "rvSize is " << t << std::endl;
          sink->write_line(record);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    console->close(std::chrono::seconds(30));
    sink->close(std::chrono::seconds(30));
    console_counts = console->counts();
    record_counts = sink->counts();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(console_counts.written, static_cast<std::uint64_t>(kThreads * kLinesPerThread));
  EXPECT_EQ(record_counts.written, static_cast<std::uint64_t>(kThreads * kLinesPerThread));

  std::istringstream log_lines(read_file(log_path));
  int device_lines = 0;
  for (std::string line; std::getline(log_lines, line); ++device_lines) {
    ASSERT_EQ(line.rfind("rvSize is ", 0), 0u) << "torn line: " << line;
    ASSERT_EQ(line.size(), std::string("rvSize is 0").size()) << "torn line: " << line;
  }
  EXPECT_EQ(device_lines, kThreads * kLinesPerThread);
  std::istringstream record_lines(read_file(records_path));
  int records = 0;
  for (std::string line; std::getline(record_lines, line); ++records) ASSERT_EQ(line, record);
  EXPECT_EQ(records, kThreads * kLinesPerThread);
}

// Text printed while devices are configured, before the device log exists,
// reaches the device log once it is attached.
TEST_F(ConsoleLines, LinesBeforeTheWriterIsAttachedAreKept) {
  const std::string log_path = folder_.file("device.log");
  testing::internal::CaptureStdout();
  {
    ConsoleCapture capture;
    std::cout << "InitSetting 8 "
              << "b_mode_:1" << std::endl;
    std::cout << "rvSize is " << 0 << '\n' << "half a line";
    auto console =
        std::make_shared<LineWriter>("device log", open_output_file(log_path, "device log"));
    capture.attach(console);
    std::cout << " and its end" << std::endl;
    console->close(std::chrono::seconds(30));
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(read_file(log_path), "InitSetting 8 b_mode_:1\nrvSize is 0\nhalf a line and its end\n");
}

TEST_F(ConsoleLines, StreamIsGivenBackAfterwards) {
  std::streambuf* before = std::cout.rdbuf();
  { const ConsoleCapture capture; }
  EXPECT_EQ(std::cout.rdbuf(), before);
}

namespace {

// The text after the time prefix of each device log line.
std::vector<std::string> without_times(const std::string& log) {
  std::vector<std::string> rest;
  for (const std::string& line : lines_in(log)) {
    EXPECT_TRUE(starts_with_clock_time(line)) << "no time: " << line;
    rest.push_back(line.size() > 30 ? line.substr(30) : "");
  }
  return rest;
}

}  // namespace

// In the device log each line says when and by which device it was written,
// whether the device used std::cout or C stdio; text written outside any
// device's operation keeps the time alone, and C stdio text of that kind
// (a library's trace) goes to standard error as it is.
TEST_F(ConsoleLines, DeviceLogLinesCarryTimeAndDeviceForBothStreams) {
  const std::string log_path = folder_.file("device.log");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    ConsoleCapture capture;
    auto log = DeviceLog::open(log_path);
    capture.attach(log);
    std::thread bus([] {
      {
        const ConsoleOrigin origin(7);
        std::cout << "rvSize is " << 0 << std::endl;
        std::puts("SPModbus get error");
        std::printf("half from printf, ");
        std::cout << "end from cout" << std::endl;
        std::printf("and a ");
      }
      const ConsoleOrigin origin(8);
      std::printf("line of its own\n");
      {
        const ConsoleOrigin link(std::nullopt);
        std::printf("[01][03][01][01][00][02]\n");
      }
    });
    bus.join();
    std::cout << "printed by no device" << std::endl;
    log->close(std::chrono::seconds(30));
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[01][03][01][01][00][02]\n");
  // A line is its writer's when it ends: pieces of one thread stay one line.
  EXPECT_EQ(without_times(read_file(log_path)),
            (std::vector<std::string>{
                "device 7: rvSize is 0", "device 7: SPModbus get error", "device 7: end from cout",
                "device 8: half from printf, and a line of its own", "printed by no device"}));
}

// A line a device writes every round is written when it starts and counted:
// again with the count once per interval while it goes on (paced by the
// times the lines were written), and once more at the end. Other devices'
// lines and other texts are counted on their own.
TEST_F(ConsoleLines, RepeatedLinesAreWrittenWhenTheyStartAndCounted) {
  const std::string log_path = folder_.file("device.log");
  DeviceLogOptions options;
  options.repeat_interval = std::chrono::seconds(60);
  auto log =
      std::make_shared<DeviceLog>("device log", open_output_file(log_path, "device log"), options);
  const std::int64_t t0 = 1797582601000;  // 2026-12-18T08:30:01Z
  for (int round = 0; round < 150; ++round) {
    const std::int64_t at = t0 + round * 1000;
    log->write_console(7, at, "rvSize is 0\n");
    log->write_console(8, at, "rvSize is 0\n");
    if (round >= 10 && round < 13) log->write_console(7, at, "SPModbus get error\n");
  }
  log->write_console(7, t0 + 150250, "InitSetting 7 b_mode_:1\n");
  log->close(std::chrono::seconds(30));
  // Each line's time is the clock text of when it was written.
  const std::vector<std::string> lines = lines_in(read_file(log_path));
  ASSERT_EQ(lines.size(), 11u);
  const auto time_of = [](std::int64_t ms) {
    return clock_text(SystemClock::time_point(std::chrono::milliseconds(ms)));
  };
  EXPECT_EQ(lines[0].substr(0, 29), time_of(t0));
  EXPECT_EQ(lines[3].substr(0, 29), time_of(t0 + 60000));
  EXPECT_EQ(lines[7].substr(0, 29), time_of(t0 + 150250));
  EXPECT_EQ(log->counts().written, 11u);
  EXPECT_EQ(without_times(read_file(log_path)),
            (std::vector<std::string>{
                "device 7: rvSize is 0",
                "device 8: rvSize is 0",
                "device 7: SPModbus get error",
                "device 7: rvSize is 0 (59 more times)",  // 60 s after the first
                "device 8: rvSize is 0 (59 more times)",
                "device 7: rvSize is 0 (59 more times)",  // 120 s
                "device 8: rvSize is 0 (59 more times)",
                "device 7: InitSetting 7 b_mode_:1",
                // At the end, in the order of device and text.
                "device 7: SPModbus get error (2 more times)",
                "device 7: rvSize is 0 (29 more times)",
                "device 8: rvSize is 0 (29 more times)",
            }))
      << read_file(log_path);
}
