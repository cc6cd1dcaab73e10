// The broker password as a systemd credential: "passwordFile":
// "credential:NAME" reads NAME from $CREDENTIALS_DIRECTORY, where systemd
// puts the file a unit's LoadCredential= names, readable by the service's
// dynamic user only. The password file's own checks still hold there.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/host_config.h"
#include "support/host_process.h"
#include "support/mqtt_broker.h"

namespace {

// Runs the host as a child process whose broker password comes from a credential file, once
// against a broker that accepts the login and then with settings that must stop it at start-up.
// The fixture keeps the host's config, credential folder, history and records in one temporary
// folder and the broker's files in another. A test stores the path from config() in config_ before
// it calls run_args(), which reads that member. The child's environment then decides whether the
// credential folder can be found.
class MqttCredentialTest : public testing::Test {
 protected:
  // Device 7 on the simulator, publishing to 127.0.0.1:`port` as "gateway"
  // with the password from `password_file`.
  std::string config(int port, const std::string& password_file) const {
    host_config::HostConfig config;
    config.add(host_config::device(
        7, host_config::simulator(SMD_SOURCE_DIR "/examples/qv520-registers.json"), 20));
    Json::Value& mqtt = config.root()["publish"]["mqtt"];
    mqtt["host"] = "127.0.0.1";
    mqtt["port"] = port;
    mqtt["username"] = "gateway";
    mqtt["passwordFile"] = password_file;
    return config.write(folder_, "host.json");
  }
  // The folder systemd would make: the credential readable by its owner only.
  std::string credentials(const std::string& text, mode_t mode = 0400) const {
    std::filesystem::create_directories(folder_.file("credentials"));
    // The mode is set after the write, since 0400 would bar an ordinary owner from opening the
    // file for writing; chmod also ignores the umask, so 0644 stays exactly 0644.
    const std::string path = folder_.write("credentials/mqtt-password", text);
    ::chmod(path.c_str(), mode);
    return folder_.file("credentials");
  }
  std::vector<std::string> run_args(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {
        "run", "--config", config_, "--history", db(), "--records", folder_.file("records.jsonl")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // CREDENTIALS_DIRECTORY as systemd sets it; unset for "".
  static ChildEnvironment with_credentials(const std::string& folder) {
    // An explicit nullopt entry, not an empty list, so a CREDENTIALS_DIRECTORY inherited from the
    // test's own environment does not reach the host.
    if (folder.empty()) return {{"CREDENTIALS_DIRECTORY", std::nullopt}};
    return {{"CREDENTIALS_DIRECTORY", folder}};
  }
  std::string db() const { return folder_.file("history.db"); }

  TempFolder folder_{"smd-credential"};
  TempFolder broker_folder_{"smd-credential-broker"};
  std::string config_;
};

TEST_F(MqttCredentialTest, TheServiceLogsInWithThePasswordFromItsCredential) {
  MosquittoBroker broker(broker_folder_.file(""),
                         one_login_settings(broker_folder_, "gateway", "s3cret-Cred"));
  broker.start();
  MqttSubscriber subscriber(broker.port(), {"smd/+/record"}, "test-subscriber", "gateway",
                            "s3cret-Cred");
  // The subscription has to stand before the host starts, or the first records could go out with
  // nobody listening.
  ASSERT_TRUE(subscriber.wait_subscribed());

  config_ = config(broker.port(), "credential:mqtt-password");
  // The file ends in a newline that the broker's password lacks, so the login works only if the
  // host strips it.
  HostProcess host(folder_, run_args({"--rounds", "5"}),
                   with_credentials(credentials("s3cret-Cred\n")));
  ASSERT_EQ(host.wait(), 0) << host.err();
  // One device for 5 rounds gives 5 records. The wait is needed because the host's exit does not
  // mean the subscriber has read them all; >= tolerates a repeat.
  EXPECT_TRUE(eventually([&] { return subscriber.count() >= 5; })) << host.err();
  EXPECT_EQ(host.err().find("refused the login"), std::string::npos) << host.err();
  EXPECT_EQ(host.err().find("s3cret-Cred"), std::string::npos) << host.err();
}

struct CredentialRefusal {
  const char* name;
  const char* setting;
  bool credentials_directory;
  mode_t mode;
  const char* expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the struct's raw bytes.
void PrintTo(const CredentialRefusal& c, std::ostream* out) { *out << c.name; }

class MqttCredentialRefusalTest : public MqttCredentialTest,
                                  public testing::WithParamInterface<CredentialRefusal> {};

// Refused before any output exists, with exit status 2 and what to do.
TEST_P(MqttCredentialRefusalTest, IsRefusedAtStartUpNamingTheSetting) {
  const CredentialRefusal& c = GetParam();
  config_ = config(1883, c.setting);
  // The file is written in every case, even when the variable stays unset, so each refusal comes
  // from the one thing its case changes.
  const std::string folder = credentials("secret\n", c.mode);
  HostProcess host(folder_, run_args({}), with_credentials(c.credentials_directory ? folder : ""));
  EXPECT_EQ(host.wait(), 2) << host.err();
  EXPECT_NE(host.err().find("publish.mqtt.passwordFile: "), std::string::npos) << host.err();
  EXPECT_NE(host.err().find(c.expected), std::string::npos) << host.err();
  EXPECT_EQ(host.err().find("secret\n"), std::string::npos) << host.err();
  EXPECT_FALSE(std::filesystem::exists(db()));
}

// "../credentials/mqtt-password" leads back to the file that does exist, so only a check of the
// name itself can refuse it. "broker-password" is a valid name with no file behind it, which gets
// past that check and fails on opening.
INSTANTIATE_TEST_SUITE_P(
    Cases, MqttCredentialRefusalTest,
    testing::Values(
        CredentialRefusal{"NotUnderSystemd", "credential:mqtt-password", false, 0400,
                          "\"credential:mqtt-password\" names a systemd credential, but "
                          "CREDENTIALS_DIRECTORY is not set: run smd-host from a unit with "
                          "LoadCredential=mqtt-password:/etc/smd-host/mqtt-password"},
        CredentialRefusal{"NameThatLeavesTheFolder", "credential:../credentials/mqtt-password",
                          true, 0400,
                          "\"credential:../credentials/mqtt-password\": expected "
                          "credential:NAME with NAME a file name"},
        CredentialRefusal{"EmptyName", "credential:", true, 0400, "\"credential:\": expected"},
        CredentialRefusal{"NoSuchCredential", "credential:broker-password", true, 0400,
                          "/credentials/broker-password: No such file or directory"},
        CredentialRefusal{"CredentialOthersMayRead", "credential:mqtt-password", true, 0644,
                          "every user on this machine may read or change it (mode 0644)"}),
    [](const testing::TestParamInfo<CredentialRefusal>& test) {
      // Becomes part of the test's name, so each case name must be unique and hold only letters,
      // digits or underscores.
      return std::string(test.param.name);
    });

}  // namespace
