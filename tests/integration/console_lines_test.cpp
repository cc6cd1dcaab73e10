#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output/line_atomic_stdout.h"
#include "output/line_sink.h"

// Devices write "rvSize is " and the count as two pieces, from every bus
// thread at once, while record lines go to the same standard output.
TEST(ConsoleLines, PiecesOfOneLineAreNeverSplitByAnotherThread) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 2000;
  const std::string record = R"({"dataId":7,"recordType":5050})";
  testing::internal::CaptureStdout();
  {
    const smd_runtime::LineAtomicStdout whole_lines;
    const auto sink = smd_runtime::LineSink::open("-");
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
  }
  std::istringstream output(testing::internal::GetCapturedStdout());

  int device_lines = 0;
  int record_lines = 0;
  for (std::string line; std::getline(output, line);) {
    if (line == record) {
      ++record_lines;
    } else {
      ASSERT_EQ(line.rfind("rvSize is ", 0), 0u) << "torn line: " << line;
      ASSERT_EQ(line.size(), std::string("rvSize is 0").size()) << "torn line: " << line;
      ++device_lines;
    }
  }
  EXPECT_EQ(device_lines, kThreads * kLinesPerThread);
  EXPECT_EQ(record_lines, kThreads * kLinesPerThread);
}

TEST(ConsoleLines, StreamIsGivenBackAfterwards) {
  std::streambuf* before = std::cout.rdbuf();
  { const smd_runtime::LineAtomicStdout whole_lines; }
  EXPECT_EQ(std::cout.rdbuf(), before);
}
