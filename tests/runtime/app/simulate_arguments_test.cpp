// The simulate command's refusals, parsed in process: a register file, an
// endpoint, a slave list or a fault setting it cannot use ends the command
// with status 2 before it serves anything (no pty link left behind).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/commands.h"
#include "support/temp_folder.h"

namespace smd::app {
namespace {

namespace fs = std::filesystem;

int run_simulate(std::vector<std::string> args) {
  CLI::App app("smd-host");
  int exit_status = -1;
  add_simulate_command(app, exit_status);
  args.insert(args.begin(), "simulate");
  std::reverse(args.begin(), args.end());  // CLI11 takes the vector back to front
  app.parse(args);
  return exit_status;
}

TEST(SimulateCommand, BadInputExitsWithStatusTwo) {
  TempFolder folder;
  const std::string good = folder.write("good.json", "{\"0x0101\": 1}");
  const std::string bad = folder.write("bad.json", "{\"0x0101\": 1,}");
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_simulate({"--registers", bad, "--pty", folder.file("link")}), 2);
  const std::string message = testing::internal::GetCapturedStderr();
  EXPECT_NE(message.find("register file " + bad + ": line 1, column "), std::string::npos)
      << message;

  testing::internal::CaptureStderr();
  EXPECT_EQ(run_simulate({"--registers", good}), 2);  // neither --pty nor --tcp
  EXPECT_EQ(run_simulate({"--registers", good, "--tcp", "127.0.0.1:http"}), 2);
  EXPECT_EQ(run_simulate({"--registers", good, "--tcp", "0.0.0.0:5020"}), 2);
  EXPECT_EQ(run_simulate({"--registers", good, "--pty", folder.file("link"), "--slave", "0"}), 2);
  EXPECT_EQ(run_simulate({"--registers", good, "--pty", folder.file("link"), "--bad-crc", "2"}), 2);
  const std::string link = folder.file("link");
  const std::vector<std::vector<std::string>> refused = {
      {"--registers", good, "--slave", "1=" + good, "--pty", link},  // the two forms mixed
      {"--registers", good, "--slave", "1", "--slave", "2", "--pty", link},
      {"--slave", "1", "--pty", link},  // no register file
      {"--slave", "x=" + good, "--pty", link},
      {"--slave", "1=", "--pty", link},
      {"--slave", "1=" + good, "--slave", "1=" + good, "--pty", link},  // slave 1 twice
      {"--slave", "1=" + good, "--slave", "2=" + bad, "--pty", link},
      {"--registers", good, "--pty", link, "--late-ms", "0"},
      {"--registers", good, "--pty", link, "--drip-reply", "1.5"},
      {"--registers", good, "--pty", link, "--half-open", "-1"},
      {"--registers", good, "--pty", link, "--exception-code", "0"},
      {"--registers", good, "--pty", link, "--exception-code", "256"}};
  for (const std::vector<std::string>& args : refused) {
    std::string joined;
    for (const std::string& arg : args) joined += " " + arg;
    EXPECT_EQ(run_simulate(args), 2) << joined;
  }
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

}  // namespace
}  // namespace smd::app
