// smd-host refusing to start: bad input of any kind ends with exit status 2
// and one line naming the command, the file and the key, before any
// database is created; every command has help that states its exit statuses.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/example_config.h"
#include "support/host_config.h"
#include "support/host_process.h"

namespace {

using host_config::device;
using host_config::HostConfig;

// The arguments as a message names them.
std::string shown(const std::vector<std::string>& args) {
  std::string text;
  // The separator depends on whether text is still empty, which works because an empty argument is
  // written as '' and so never leaves text empty after the first pass: {"--records", ""} gives
  // "--records ''".
  for (const std::string& arg : args)
    text += (text.empty() ? "" : " ") + (arg.empty() ? "''" : arg);
  return text;
}

// One refused start. The name only labels failure messages, config is the file's text rather than
// a path, and expected is matched as a substring, so it can leave out paths and wording that vary.
struct BadStart {
  const char* name;
  std::string config;              // written to host.json
  std::vector<std::string> after;  // after --config, before --rounds 1
  std::string expected;            // part of stderr
};

// Every kind of bad input stops the run before the history database exists.
TEST(RunRefusals, BadInputExitsWithStatusTwoAndNoDatabase) {
  // All cases share this folder: host.json is written anew for each, and db stays the same path,
  // so a database left by one case would also fail the cases after it.
  TempFolder folder;
  const std::string db = folder.file("history.db");
  // Passed to nearly every case so that a run getting too far would have a path to create its
  // database at; without it the check that no file exists would prove nothing.
  const std::vector<std::string> history = {"--history", db};
  // A file that exists but cannot be loaded, as opposed to absent.so below, which is never
  // written.
  const std::string not_a_library = folder.write("notes.so", "not a shared object");
  const auto test_plugin = [](const char* name) {
    return std::string(SMD_TEST_PLUGIN_DIR) + "/" + name + ".so";
  };
  // One TCP device with no setting of its own, loaded from `plugin`.
  const auto with_plugin = [](const std::string& plugin) {
    Json::Value entry = device(7, host_config::tcp("127.0.0.1", 1));
    entry.removeMember("setting");
    return HostConfig(plugin, {entry}).text();
  };
  const auto with_device = [](const Json::Value& entry) { return HostConfig({entry}).text(); };
  Json::Value unreadable_setting = device(7, host_config::tcp("127.0.0.1", 1));
  // A reference into unreadable_setting, so the assignments below change the device itself; they
  // must come before with_device turns it into text. The mode becomes the object {"x": 1} in place
  // of a plain value.
  Json::Value& mode = unreadable_setting["setting"]["appSetting"]["b_mode"];
  mode = Json::Value(Json::objectValue);
  mode["x"] = 1;
  // Used by two cases, since each case checks one substring: the first looks for the missing
  // file's name, the second for host.json and the key that names it.
  const std::string no_registers = with_device(device(7, host_config::simulator("none.json")));

  // The plug-in cases fail one step later each time: finding the file, loading it, finding its
  // entry, getting a provider, creating a device, and handing that device its setting.
  const BadStart cases[] = {
      {"syntax error", "{\"plugin\": ", history, "line 1, column"},
      {"unknown key", "{\"plugin\": \"a.so\", \"device\": []}", history, "unknown key \"device\""},
      {"missing plug-in file", with_plugin(folder.file("absent.so")), history,
       "plug-in " + folder.file("absent.so") + " does not load"},
      {"not a library", with_plugin(not_a_library), history, "notes.so does not load"},
      {"no get_providers", with_plugin(test_plugin("no_entry_plugin")), history,
       "has no entry \"get_providers\""},
      {"entry offers nothing", with_plugin(test_plugin("empty_entry_plugin")), history,
       "get_providers offers no serial-device provider"},
      {"create throws", with_plugin(test_plugin("throwing_create_plugin")), history,
       "the provider could not create a device: out of device licences"},
      {"create gives nothing", with_plugin(test_plugin("null_create_plugin")), history,
       "provider created no device"},
      {"setting the device refuses",
       HostConfig(test_plugin("setting_refusing_plugin"),
                  {device(7, host_config::tcp("127.0.0.1", 1))})
           .text(),
       history, "devices[0].setting: device 7 did not accept it"},
      {"setting of a kind the device cannot read", with_device(unreadable_setting), history,
       "devices[0].setting.appSetting.b_mode: expected an operating mode"},
      {"registers file missing", no_registers, history, "none.json"},
      {"registers file missing, named by its setting", no_registers, history,
       "host.json: devices[0].transport.registers: register file "},
      {"restore without history",
       with_plugin(SMD_PLUGIN_PATH),
       {"--restore"},
       "--restore needs --history"},
  };
  for (const BadStart& c : cases) {
    std::vector<std::string> args = {"run", "--config", folder.write("host.json", c.config)};
    args.insert(args.end(), c.after.begin(), c.after.end());
    // Bounds the run, so a case that is wrongly accepted ends after a round instead of polling on.
    args.insert(args.end(), {"--rounds", "1"});
    const HostRun run = run_host(folder, args);
    EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.expected), std::string::npos)
        << c.name << ": expected \"" << c.expected << "\" in: " << run.err;
    // Counting newlines holds the message to exactly one finished line; a second diagnostic, or a
    // missing line end, fails the case.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
    EXPECT_FALSE(std::filesystem::exists(db)) << c.name << ": a database was created";
  }
}

TEST(RunRefusals, EveryCommandHasHelp) {
  TempFolder folder;
  // The empty string stands for no command at all, giving a bare --help; the others become, for
  // example, {"run", "--help"}.
  for (const char* command : {"", "run", "simulate", "history"}) {
    std::vector<std::string> args = {"--help"};
    if (*command != '\0') args.insert(args.begin(), command);
    const HostRun run = run_host(folder, args);
    EXPECT_EQ(run.status, 0) << command;
    EXPECT_NE(run.out.find("Usage"), std::string::npos) << command;
  }
  EXPECT_EQ(run_host(folder, {}).status, 2);
  EXPECT_EQ(run_host(folder, {"run"}).status, 2);  // --config is required
  // Counts out of range are refused in words, not as a floating-point range.
  const std::vector<std::string> out_of_range[] = {{"run", "--config", "x", "--rounds", "0"},
                                                   {"run", "--config", "x", "--rounds", "-2"},
                                                   {"history", "--db", "x", "--last", "0"},
                                                   {"history", "--db", "x", "--last", "1.5"}};
  // No file x is written here, yet the message must still be the one about the count.
  for (const std::vector<std::string>& args : out_of_range) {
    const HostRun run = run_host(folder, args);
    EXPECT_EQ(run.status, 2) << shown(args);
    EXPECT_NE(run.err.find("expected a whole number of 1 or more"), std::string::npos)
        << shown(args) << ": " << run.err;
    // A range printed from floating-point bounds would show its limits with six decimals, such as
    // 0.000000.
    EXPECT_EQ(run.err.find("0.000000"), std::string::npos) << shown(args) << ": " << run.err;
  }
}

// Each command's help states its own exit statuses, and a refused
// argument is named with the command it was given to.
TEST(RunRefusals, MessagesNameTheCommandAndTheWayOut) {
  TempFolder folder;
  std::string run_footer;
  std::string help;
  // The order matters: run comes first because its footer is the one the others are compared with,
  // and check comes last because help still holds its text after the loop.
  for (const char* command : {"run", "simulate", "history", "check"}) {
    const HostRun run = run_host(folder, {command, "--help"});
    ASSERT_EQ(run.status, 0) << command;
    help = run.out;
    // Takes everything from the last "Exit status:" to the end. If a help text lacked it, rfind
    // would return npos and substr would throw, ending the test.
    const std::string footer = help.substr(help.rfind("Exit status:"));
    // Empty only on the first pass, so run's footer is stored and not compared with itself.
    if (run_footer.empty()) {
      run_footer = footer;
    } else {
      EXPECT_NE(footer, run_footer) << command << " prints run's exit statuses";
    }
  }
  // Looks at check's help, the last one the loop stored.
  EXPECT_NE(help.find("Exit status: 0 every device completed"), std::string::npos);

  struct Refusal {
    std::vector<std::string> args;
    const char* message;
  };
  // Each message is the start or a part of the expected text, not all of it. The --metrics case is
  // given a config file that is really written, while the others that pass --config name only x.
  const Refusal refusals[] = {
      {{"run"}, "smd-host run: --config is required; see smd-host run --help"},
      {{"chek", "--config", "x"},
       "smd-host: unknown command \"chek\"; the commands are run simulate"},
      {{"check", "--config", "x", "--records", ""}, "smd-host check: --records: expected a path"},
      {{"history", "--db", "x", "--last", "0"},
       "smd-host history: --last: expected a whole number"},
      {{"run", "--config", "x", "--history", ""},
       "smd-host run: --history: expected a path, not an empty"},
      {{"run", "--config", "x", "--device-log", ""}, "smd-host run: --device-log: expected a path"},
      {{"run", "--config", example_config("simulator.json").write(folder, "simulator.json"),
        "--metrics", ":9520"},
       "--metrics :9520: no address before the port; use 127.0.0.1:9520 for this machine only, "
       "or 0.0.0.0:9520 for every interface"},
  };
  for (const Refusal& r : refusals) {
    const HostRun run = run_host(folder, r.args);
    EXPECT_EQ(run.status, 2) << shown(r.args);
    EXPECT_NE(run.err.find(r.message), std::string::npos) << shown(r.args) << ": " << run.err;
  }
}

}  // namespace
