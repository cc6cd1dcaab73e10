// How many buses one smd-host takes: more devices than one host can hold are
// refused before anything starts, with the limit in the message.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <string>

#include "support/host_config.h"
#include "support/host_process.h"

namespace {

using host_config::HostConfig;

// The config file is limited to 1 MiB: ten thousand devices fit it only
// written without indentation.
std::string write_compact(const HostConfig& config, const TempFolder& folder) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return folder.write("host.json", Json::writeString(writer, config.root()));
}

TEST(HostLimits, MoreBusesThanAHostHoldsAreRefusedAtStartUp) {
  struct Case {
    int devices;
    std::function<Json::Value(int)> transport;
    const char* limit;
  };
  const TempFolder folder("smd-limits");
  const std::string registers = folder.write("registers.json", R"({"0x0101": 1})");
  const Case cases[] = {
      {10001, [](int i) { return host_config::tcp("h", 1 + i); }, "one host polls at most 10000"},
      {901,
       [&](int i) {
         Json::Value line = host_config::rtu_line(folder.file("tty" + std::to_string(i)));
         line["baud"] = 9600;
         return line;
       },
       "one host opens at most 900"},
      {101, [&](int) { return host_config::simulator(registers); }, "one host runs at most 100"},
  };
  for (const Case& c : cases) {
    HostConfig config;
    for (int i = 0; i < c.devices; ++i) {
      // Only what the limit needs: no poll interval, no setting.
      Json::Value entry;
      entry["dataId"] = i + 1;
      entry["transport"] = c.transport(i);
      config.add(entry);
    }
    HostProcess host(folder, {"run", "--config", write_compact(config, folder), "--rounds", "1",
                              "--records", folder.file("records.jsonl")});
    EXPECT_EQ(host.wait(), 2) << c.limit << "\n" << host.err();
    EXPECT_NE(host.err().find(c.limit), std::string::npos) << host.err();
  }
}

}  // namespace
