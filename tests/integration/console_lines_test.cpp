/*
 * Runs the console capture and the line writers against real files and reads back what arrived.
 * Text goes from std::cout through an attached capture into a LineWriter on the device log, while
 * records go through a LineSink into a file of their own. The writers are closed before the files
 * are read, and the capture is gone before the captured standard output is checked. Each test
 * works in a temporary folder made by the fixture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output/console_capture.h"
#include "output/line_sink.h"
#include "output/line_writer.h"
#include "output/output_file.h"

using namespace smd_runtime;

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ConsoleLines : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/console-lines-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

}  // namespace

// Devices write "rvSize is " and the count as two pieces, from every bus
// thread at once, while record lines are written too: the console lines
// arrive whole in the device log, the records whole in theirs, and nothing
// reaches standard output.
TEST_F(ConsoleLines, PiecesOfOneLineAreNeverSplitByAnotherThread) {
  // Must stay at 10 or below: the thread number is printed as one digit, which is what gives every
  // device line the same length.
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 2000;
  const std::string record = R"({"dataId":7,"recordType":5050})";
  const std::string log_path = dir_ + "/device.log";
  const std::string records_path = dir_ + "/records.jsonl";
  LineWriter::Counts console_counts, record_counts;
  // Standard output is taken over before the capture starts, so text that slips past the capture
  // is seen here.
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
    // Closed while the capture still stands and after all threads have ended, so all 8 * 2000 =
    // 16000 lines are in before the counts are taken.
    console->close(std::chrono::seconds(30));
    sink->close(std::chrono::seconds(30));
    console_counts = console->counts();
    record_counts = sink->counts();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(console_counts.written, static_cast<std::uint64_t>(kThreads * kLinesPerThread));
  EXPECT_EQ(record_counts.written, static_cast<std::uint64_t>(kThreads * kLinesPerThread));

  std::istringstream log_lines(read_text(log_path));
  int device_lines = 0;
  for (std::string line; std::getline(log_lines, line); ++device_lines) {
    ASSERT_EQ(line.rfind("rvSize is ", 0), 0u) << "torn line: " << line;
    // The prefix alone would miss two counts run together, as in "rvSize is 03"; the length of 11
    // characters catches that.
    ASSERT_EQ(line.size(), std::string("rvSize is 0").size()) << "torn line: " << line;
  }
  EXPECT_EQ(device_lines, kThreads * kLinesPerThread);
  std::istringstream record_lines(read_text(records_path));
  int records = 0;
  for (std::string line; std::getline(record_lines, line); ++records) ASSERT_EQ(line, record);
  EXPECT_EQ(records, kThreads * kLinesPerThread);
}

// Text printed while devices are configured, before the device log exists,
// reaches the device log once it is attached.
TEST_F(ConsoleLines, LinesBeforeTheWriterIsAttachedAreKept) {
  const std::string log_path = dir_ + "/device.log";
  testing::internal::CaptureStdout();
  {
    ConsoleCapture capture;
    std::cout << "InitSetting 8 "
              << "b_mode_:1" << std::endl;
    // The last piece has no newline when the writer is attached, so the unfinished text must be
    // kept and joined with what is printed afterwards.
    std::cout << "rvSize is " << 0 << '\n' << "half a line";
    auto console =
        std::make_shared<LineWriter>("device log", open_output_file(log_path, "device log"));
    capture.attach(console);
    std::cout << " and its end" << std::endl;
    console->close(std::chrono::seconds(30));
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(read_text(log_path), "InitSetting 8 b_mode_:1\nrvSize is 0\nhalf a line and its end\n");
}

TEST_F(ConsoleLines, StreamIsGivenBackAfterwards) {
  std::streambuf* before = std::cout.rdbuf();
  { const ConsoleCapture capture; }
  EXPECT_EQ(std::cout.rdbuf(), before);
}
