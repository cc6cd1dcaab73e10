// Who owns the devices of a running host across reloads: each reload that
// adds devices sets them up in an assembled host of its own, which stays
// while any of its devices is polled and goes with the last of them; the
// first host stays for the whole run.
#include "app/live_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/run_outputs.h"
#include "device/device_controller.h"
#include "support/host_config.h"
#include "support/qv520_round_image.h"
#include "support/temp_folder.h"

namespace {

using host_config::device;
using host_config::HostConfig;
using host_config::simulator;
using smd::app::AssembledDevice;
using smd::app::AssembledHost;
using smd::app::LiveHost;
using smd::app::RunOutputs;

class LiveHostDevices : public ::testing::Test {
 protected:
  LiveHostDevices() { folder_.write("registers.json", register_file()); }

  // The config with simulator devices of these data ids, each on a line of
  // its own.
  std::string write_config(const std::vector<int>& ids) {
    HostConfig config;
    for (int id : ids) config.add(device(id, simulator("registers.json")));
    return config.write(folder_);
  }

  static LiveHost::Settings settings() {
    LiveHost::Settings settings;
    settings.attach = [](AssembledDevice& d) {
      d.polled.controller->attach_outputs(std::make_shared<RunOutputs>(nullptr, nullptr, nullptr));
    };
    return settings;
  }

  // The plug-in's device objects polled now, by data id, as weak pointers:
  // one expires when nothing holds its device any longer.
  using Watched = std::map<std::uint32_t, std::weak_ptr<SMDSPDevice>>;
  static void watch(const LiveHost& live, Watched& watched) {
    for (const AssembledDevice* d : live.devices()) {
      watched.emplace(d->polled.config->data_id, d->hosted.device);
    }
  }

  TempFolder folder_{"smd-live-host"};
};

TEST_F(LiveHostDevices, AHostAReloadMadeGoesWithTheLastOfItsDevicesAndTheFirstStays) {
  LiveHost live(AssembledHost::assemble(write_config({7, 8})), settings());
  live.start();
  Watched watched;
  watch(live, watched);
  write_config({7, 8, 9, 10});  // 9 and 10 in one host of their own
  live.reload();
  watch(live, watched);
  ASSERT_EQ(watched.size(), 4u);

  struct Step {
    std::vector<int> polled;
    std::vector<std::uint32_t> gone;
  };
  const Step steps[] = {
      // 8 is the first host's: it stays with its host, stopped.
      // 9 shares its host with 10, still polled.
      {{7, 10}, {}},
      {{7}, {9, 10}},
  };
  for (const Step& step : steps) {
    write_config(step.polled);
    live.reload();
    for (const auto& [id, device] : watched) {
      const bool gone = std::find(step.gone.begin(), step.gone.end(), id) != step.gone.end();
      EXPECT_EQ(device.expired(), gone)
          << "device " << id << " after a reload to " << step.polled.size() << " device(s)";
    }
  }
  live.stop();
}

}  // namespace
