// `check` against `run`: for the same config and outputs both give the same
// exit status, and `check` says in one verdict line per output and for the
// broker what `run` would meet, creating nothing on the way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/host_config.h"
#include "support/host_process.h"
#include "support/mqtt_broker.h"
#include "support/test_certificates.h"
#include "support/tls_http_client.h"

namespace {

using host_config::HostConfig;

// Runs the smd-host program as a child process and compares its exit status and output with what
// each case expects. The large table test gives the same config and output options first to
// `check`, then to a one-round `run`, and wants one status from both. The other tests look closer
// at single verdicts: long paths, device modes, TLS, a silent broker, a locked history and
// --strict. Configs come from config_text with one simulated device, and the fixture supplies a
// broker that demands a login along with three password files. JunkPeer and UniqueLockFile play
// the other parties that a host may meet.
const std::string kRegisters = SMD_SOURCE_DIR "/examples/qv520-registers.json";

// Each call captures its streams in a new folder, so the output of an earlier run cannot satisfy a
// later expectation.
HostRun host(const std::vector<std::string>& args) {
  TempFolder streams("smd-check-streams");
  return run_host(streams, args);
}

// One simulator device in mode b 1 or with `setting`, and `publish` as the
// config's publish section unless it is null. Strings are written byte for byte, not
// as \u escapes: a topic prefix that is no UTF-8 reaches the host as a
// hand-written file would carry it (the default writer would have mended it).
std::string config_text(const Json::Value& publish,
                        const std::optional<Json::Value>& setting = std::nullopt) {
  HostConfig config({host_config::device(7, host_config::simulator(kRegisters))});
  // No value keeps the setting that host_config::device wrote, while an empty object replaces it
  // with a setting that has no keys. The two are different cases for the callers.
  if (setting) config.device_at(0)["setting"] = *setting;
  if (!publish.isNull()) config.root()["publish"] = publish;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, config.root());
}

// {"mqtt": {"host": HOST, "port": PORT}}; no port when `port` is 0.
Json::Value mqtt_at(const std::string& host_name, int port) {
  Json::Value publish;
  publish["mqtt"]["host"] = host_name;
  // Leaving the key out makes the host fall back to its own default, which the unresolved-name
  // case sees as 1883 in the verdict.
  if (port != 0) publish["mqtt"]["port"] = port;
  return publish;
}

std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives its entries in no specified order. Sorting lets two listings be
  // compared with ==.
  std::sort(names.begin(), names.end());
  return names;
}

// The helpers are public because the table's lambdas call them through a CheckTruthTest reference.
// A test body is a derived class, and C++ does not let it reach protected members through a
// reference to the base.
class CheckTruthTest : public testing::Test {
 public:
  void SetUp() override {
    broker_ = std::make_unique<MosquittoBroker>(
        broker_folder_.file(""), one_login_settings(broker_folder_, "gateway", "s3cret-Right"));
    broker_->start();
    // The modes are set explicitly so that they don't depend on the umask. wrong-password differs
    // from right-password only in its content, and open-password only in its mode, so each failing
    // case has a single cause.
    chmod(folder_.write("right-password", "s3cret-Right\n").c_str(), 0600);
    chmod(folder_.write("wrong-password", "Wr0ng-Secret\n").c_str(), 0600);
    chmod(folder_.write("open-password", "s3cret-Right\n").c_str(), 0644);
  }

  // The broker of the fixture, which takes logins only.
  Json::Value mqtt() const { return mqtt_at("127.0.0.1", broker_->port()); }
  // The password file lives in the fixture's folder, not in the folder of the case's config. That
  // is why the expected verdict spells its path with t_folder instead of "@".
  Json::Value login(const char* password_file) const {
    Json::Value publish = mqtt();
    publish["mqtt"]["username"] = "gateway";
    publish["mqtt"]["passwordFile"] = folder_.file(password_file);
    return publish;
  }

 protected:
  TempFolder folder_{"smd-check-truth"};
  TempFolder broker_folder_{"smd-check-broker"};
  std::unique_ptr<MosquittoBroker> broker_;
};

// A TCP peer on 127.0.0.1 that answers whatever it is sent with bytes that
// are no MQTT packet, then hangs up.
class JunkPeer {
 public:
  // The address has port 0, so the kernel picks a free port and getsockname reads it back. The
  // socket already listens before the thread starts, so a client that connects early waits in the
  // queue instead of being refused.
  JunkPeer() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 8);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      // Peers are served one at a time. The close stands in the loop's step, so it also runs after
      // the `continue` for a peer that hung up without sending anything.
      for (int peer; (peer = accept(fd_, nullptr, nullptr)) >= 0; close(peer)) {
        char request[256];
        if (recv(peer, request, sizeof request, 0) <= 0) continue;
        const char junk[] = "\xf0\xff\xff\xff\xff\x7fjunk";
        // The size less one leaves out the literal's terminating NUL. MSG_NOSIGNAL keeps a peer
        // that has already gone from killing the test with SIGPIPE.
        send(peer, junk, sizeof junk - 1, MSG_NOSIGNAL);
      }
    });
  }
  // The order matters: shutdown makes the blocked accept fail, join waits for the loop to end, and
  // only then is the descriptor closed. Closing it earlier could let its number be reused while
  // the thread still calls accept on it.
  ~JunkPeer() {
    shutdown(fd_, SHUT_RDWR);  // ends the accept
    thread_.join();
    close(fd_);
  }
  // The thread's lambda holds `this` and the object owns the socket, so a copy would share a
  // descriptor that both would close.
  JunkPeer(const JunkPeer&) = delete;
  JunkPeer& operator=(const JunkPeer&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

// An exclusive flock on a file, as a running host holds its history's,
// naming a holder.
class UniqueLockFile {
 public:
  // The lock on the database file, its holder named in "<db>.lock".
  explicit UniqueLockFile(const std::string& db)
      : fd_(open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    const std::string name = "pid " + std::to_string(getpid()) + " on the test\n";
    // LOCK_NB makes a lock that is already taken a failure and not a wait. The descriptor was
    // opened with O_CLOEXEC, so the hosts started later don't inherit it and with it the lock.
    held_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
    const int named = open((db + ".lock").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // held_ ends up true only if the lock was taken and the whole holder line was written, since
    // the expected verdict quotes that line.
    held_ = held_ && named >= 0 &&
            write(named, name.data(), name.size()) == static_cast<ssize_t>(name.size());
    if (named >= 0) close(named);
  }
  // Closing the only descriptor of this open file releases the flock. Both files stay on disk.
  ~UniqueLockFile() { close(fd_); }
  UniqueLockFile(const UniqueLockFile&) = delete;
  UniqueLockFile& operator=(const UniqueLockFile&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// One row of the table: what goes into the config, which options are added to both commands, and
// what must come out. "@" is replaced in the outputs and in the verdict alike.
struct TruthCase {
  const char* name;
  std::function<Json::Value(const CheckTruthTest&)> publish;  // null: no publish section
  std::vector<std::string> outputs;                           // "@" stands for the case's folder
  int status;                                                 // of run and of check
  std::string verdict;                                        // in check's output
};

// Every refusal of run's start-up, every warning run starts with: check
// agrees on the exit status and names what it found.
TEST_F(CheckTruthTest, GivesTheExitStatusRunGivesAndSaysWhy) {
  TempFolder taken("smd-check-taken");
  // Something listening on the metrics port for the length of the test, on
  // a port the kernel picks as it binds.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int busy_port = ntohs(address.sin_port);
  const std::string busy = "127.0.0.1:" + std::to_string(busy_port);
  const auto none = [](const CheckTruthTest&) { return Json::Value(); };
  // Used as a broker port on which nothing listens, so that connecting to it is refused.
  const int free_port = free_local_port();
  const JunkPeer junk;
  const int junk_port = junk.port();
  std::string t_folder = folder_.file("");
  // file("") ends in a slash, which is dropped because the expected text adds its own: "/tmp/x/"
  // becomes "/tmp/x", then "/tmp/x/open-password".
  t_folder.pop_back();
  // A history another host holds, and one of a newer smd-host.
  const std::string held = folder_.file("held.db");
  // Lives until the end of the test, so the lock is still held when the table reaches its case,
  // for the check and for the run.
  const UniqueLockFile holder(held);
  ASSERT_TRUE(holder.held());
  const std::string newer = folder_.file("newer.db");
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &raw), SQLITE_OK);
    // Closes the database at the end of this block, before any host opens the file, and also when
    // the next assertion returns early.
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    // user_version is a number SQLite keeps in the database file for the application's use. The 99
    // written here comes back in the verdict as "schema version 99".
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  }

  // The listener's web configs: one to serve, one whose key others may
  // read, one with a key the listener does not read.
  const TestCertificates certificates(folder_.path());
  const CertificateFiles web_ca = certificates.authority("web-ca");
  const CertificateFiles served =
      certificates.issued(web_ca, "listener", "127.0.0.1", "subjectAltName=IP:127.0.0.1\n");
  const CertificateFiles exposed =
      certificates.issued(web_ca, "exposed", "127.0.0.1", "subjectAltName=IP:127.0.0.1\n");
  chmod(served.key.c_str(), 0600);
  // This certificate is issued like the served one, by the same authority for the same address.
  // Only the key's mode differs, 0644 against 0600, so only the mode can be the reason for the
  // refusal.
  chmod(exposed.key.c_str(), 0644);
  const auto web_config = [&](const std::string& name, const CertificateFiles& files,
                              const std::string& extra) {
    // `extra` follows the key_file line directly, so its indentation decides where it belongs:
    // "basic_auth_users:" at the margin opens a section of its own, while "  max_version" stays
    // inside tls_server_config.
    return folder_.write(name, "tls_server_config:\n  cert_file: " + files.cert +
                                   "\n  key_file: " + files.key + "\n" + extra);
  };
  const std::string web_ok = web_config(
      "web.yml", served, "basic_auth_users:\n  scraper: " + tls_http::bcrypt("s3cret", 4) + "\n");
  const std::string web_exposed = web_config("web-exposed.yml", exposed, "");
  const std::string web_unknown = web_config("web-unknown.yml", served, "  max_version: TLS13\n");

  // Status 2 is a refusal to start. Broker trouble such as an unknown name, a refused connection
  // or a rejected login is only a warning, so those rows expect 0 together with a warning text.
  // Rows that use `none` have no publish section and so involve no broker.
  const std::vector<TruthCase> cases = {
      {"all well",
       [](const CheckTruthTest& t) { return t.login("right-password"); },
       {"--history", "@/history.db", "--metrics", "127.0.0.1:0"},
       0,
       "connects, logs in as \"gateway\")"},
      {"password file others may read",
       [](const CheckTruthTest& t) { return t.login("open-password"); },
       {"--history", "@/history.db"},
       2,
       ": refused: config file @/host.json: publish.mqtt.passwordFile: " + t_folder +
           "/open-password: every user on this machine may read or change it (mode 0644)"},
      {"missing caFile",
       [](const CheckTruthTest& t) {
         Json::Value publish = t.mqtt();
         // A relative path, which the verdict shows resolved against the folder of the config
         // file: "@/absent-ca.pem".
         publish["mqtt"]["tls"]["caFile"] = "absent-ca.pem";
         return publish;
       },
       {"--history", "@/history.db"},
       2,
       "publish.mqtt.tls.caFile: @/absent-ca.pem"},
      {"topic prefix not UTF-8",
       [](const CheckTruthTest& t) {
         Json::Value publish = t.mqtt();
         // The byte 0xff occurs nowhere in valid UTF-8, so this prefix cannot pass as text.
         publish["mqtt"]["topicPrefix"] = "plant\xff";
         return publish;
       },
       {"--history", "@/history.db"},
       2,
       "publish.mqtt.topicPrefix: is not valid UTF-8"},
      {"publishing without a history",
       [](const CheckTruthTest& t) { return t.login("right-password"); },
       {},
       2,
       "history: refused: publish.mqtt needs --history"},
      {"broker name that does not resolve",
       [](const CheckTruthTest&) { return mqtt_at("no such host", 0); },
       {"--history", "@/history.db"},
       0,
       "broker no such host:1883: warning: the host name \"no such host\" does not resolve"},
      {"nothing listens on the broker port",
       [free_port](const CheckTruthTest&) { return mqtt_at("127.0.0.1", free_port); },
       {"--history", "@/history.db"},
       0,
       ": warning: connection refused at 127.0.0.1:"},
      {"a peer that speaks no MQTT",
       [junk_port](const CheckTruthTest&) { return mqtt_at("127.0.0.1", junk_port); },
       {"--history", "@/history.db"},
       0,
       ": warning: no MQTT answer at 127.0.0.1:" + std::to_string(junk_port) +
           ": a protocol error"},
      {"wrong password",
       [](const CheckTruthTest& t) { return t.login("wrong-password"); },
       {"--history", "@/history.db"},
       0,
       ": warning: the broker refused the login"},
      {"history that is no database",
       none,
       {"--history", "@/host.json"},
       2,
       "history @/host.json: refused: cannot be read as an SQLite database"},
      {"history another host holds",
       none,
       {"--history", held},
       2,
       "history " + held + ": refused: in use by another smd-host (pid " +
           std::to_string(getpid()) + " on the test)"},
      {"history of a newer smd-host",
       none,
       {"--history", newer},
       2,
       "history " + newer + ": refused: written by a newer smd-host (schema version 99)"},
      // Folders that let root write (access() says yes) but make no files.
      {"history in /proc",
       none,
       {"--history", "/proc/smd-check-truth.db"},
       2,
       "history /proc/smd-check-truth.db: refused: cannot be created: no file can be made in its "
       "folder /proc"},
      {"history in /sys",
       none,
       {"--history", "/sys/smd-check-truth.db"},
       2,
       "history /sys/smd-check-truth.db: refused: cannot be created: no file can be made in its "
       "folder /sys"},
      {"history in a folder that is not there",
       none,
       {"--history", "@/none/history.db"},
       2,
       "history @/none/history.db: refused: its folder @/none cannot be used"},
      {"records in a folder that is not there",
       none,
       {"--records", "@/none/records.jsonl"},
       2,
       "records file @/none/records.jsonl: refused: its folder @/none cannot be used"},
      {"device log that is a folder",
       none,
       {"--device-log", "@"},
       2,
       "device log @: refused: is a folder"},
      {"metrics port in use",
       none,
       {"--metrics", busy},
       2,
       "metrics " + busy + ": refused: --metrics " + busy + ": cannot listen there (port " +
           std::to_string(busy_port) + " is in use"},
      {"restore without a history",
       none,
       {"--restore"},
       2,
       "restore: refused: --restore needs --history"},
      {"restore from a history",
       none,
       {"--restore", "--history", "@/history.db"},
       0,
       "restore: ok (each device gets its newest saved record from @/history.db)"},
      {"listener with TLS and a login",
       none,
       {"--metrics", "127.0.0.1:0", "--web-config", web_ok},
       0,
       "web config " + web_ok +
           ": ok (TLS 1.2 or later, login for 1 user)\nmetrics 127.0.0.1:0: "
           "ok (can be bound: https://127.0.0.1:"},
      {"listener without a web config",
       none,
       {"--metrics", "127.0.0.1:0"},
       0,
       "web config: none (no --web-config: the listener serves plain HTTP"},
      {"web config whose key others may read",
       none,
       {"--metrics", "127.0.0.1:0", "--web-config", web_exposed},
       2,
       "web config " + web_exposed + ": refused: web config " + web_exposed +
           ": tls_server_config.key_file: " + exposed.key +
           ": every user on this machine may read or change it (mode 0644)"},
      {"web config with a key the listener does not read",
       none,
       {"--metrics", "127.0.0.1:0", "--web-config", web_unknown},
       2,
       ": refused: web config " + web_unknown + ": tls_server_config.max_version: not a key"},
      {"web config without a listener",
       none,
       {"--web-config", web_ok},
       2,
       "--web-config needs --metrics"},
      {"empty history option", none, {"--history", ""}, 2, "--history: expected a path"},
      {"empty records option", none, {"--records", ""}, 2, "--records: expected a path"},
  };
  for (const TruthCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so files that one case's run creates can't change what the next
    // case's check finds.
    TempFolder folder("smd-check-case");
    // Replaces each "@" with the case's folder without its trailing slash. With the folder
    // "/tmp/x/", "@/history.db" becomes "/tmp/x/history.db", and a bare "@" becomes "/tmp/x", the
    // folder itself, as the device log case needs.
    const auto here = [&](std::string text) {
      for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
        text.replace(at, 1, folder.file("").substr(0, folder.file("").size() - 1));
      }
      return text;
    };
    const std::string config = folder.write("host.json", config_text(c.publish(*this)));
    std::vector<std::string> outputs;
    for (const std::string& o : c.outputs) outputs.push_back(here(o));
    // Listed after host.json is written, so the config counts as present and anything added later
    // is the check's doing.
    const std::vector<std::string> before = files_in(folder.file(""));

    std::vector<std::string> check_args = {"check", "--no-trace", "--config", config};
    check_args.insert(check_args.end(), outputs.begin(), outputs.end());
    // The check goes first, because a run may create the very outputs whose absence the check has
    // to cope with.
    const HostRun checked = host(check_args);
    EXPECT_EQ(checked.status, c.status) << checked.out << checked.err;
    // Both streams are searched, so a row can expect a verdict line or an option error without
    // saying where it is printed.
    EXPECT_NE((checked.out + checked.err).find(here(c.verdict)), std::string::npos)
        << "expected \"" << here(c.verdict) << "\" in:\n"
        << checked.out << checked.err;
    // This has to come before the run below, which may create its history in the same folder.
    EXPECT_EQ(files_in(folder.file("")), before) << "check created a file";
    // An option error can end the check before it prints a verdict, leaving standard output empty.
    // The summary line is expected only where there is output.
    if (c.status == 2 && !checked.out.empty()) {
      EXPECT_NE(checked.out.find("check: run would refuse to start (exit status 2)"),
                std::string::npos)
          << checked.out;
    }

    // One round makes the run end by itself, so its exit status can be compared with the check's.
    std::vector<std::string> run_args = {"run", "--rounds", "1", "--config", config};
    run_args.insert(run_args.end(), outputs.begin(), outputs.end());
    const HostRun ran = host(run_args);
    EXPECT_EQ(ran.status, c.status) << ran.err;
  }
  close(listener);
}

// Both outputs given, each a path far past any short-string buffer: check
// judges both, exits as run does and leaves the folder as it found it. (The
// options that hold these paths once shared their type's name with the
// run's output fan-out, and tearing them down crashed.)
TEST_F(CheckTruthTest, JudgesLongHistoryAndRecordsPathsAndExitsCleanly) {
  // Each folder name is 120 characters, under the usual limit of 255 for one name, while the two
  // together make the path longer than 240.
  const std::string deep = folder_.file(std::string(120, 'h')) + "/" + std::string(120, 'r');
  std::filesystem::create_directories(deep);
  const std::string history = deep + "/" + std::string(100, 'd') + ".db";
  const std::string records = deep + "/" + std::string(100, 'j') + ".jsonl";
  const std::string config = folder_.write("host.json", config_text(Json::Value()));

  const HostRun checked =
      host({"check", "--no-trace", "--config", config, "--history", history, "--records", records});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("history " + history + ": ok ("), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("records file " + records + ": ok ("), std::string::npos)
      << checked.out;
  // The config was written to folder_ and not to `deep`, so this folder must still be entirely
  // empty.
  EXPECT_TRUE(files_in(deep).empty()) << "check created a file";
}

// The values of the one round, and the mode the setting puts the device in.
TEST_F(CheckTruthTest, PrintsEachDevicesModeAndValues) {
  // A mode and a threshold table of one signal.
  const auto with_table = [](const Json::Value& b_mode) {
    Json::Value setting;
    setting["appSetting"]["b_mode"] = b_mode;
    Json::Value& entry = setting["thresholdSetting"]["val_0504"];
    entry["SignalName"] = "Phase A voltage";
    entry["NMAlarmID"] = "0418001";
    entry["ID"] = "1";
    entry["SignalNumber"] = "001";
    return setting;
  };
  struct Case {
    Json::Value setting;
    std::string mode;
  };
  // The three cases are no mode at all, the mode that keeps a threshold table, and a mode that
  // ignores the table although the setting has one. The third shows that a table in the setting is
  // not enough to turn it on.
  const Case cases[] = {
      {Json::Value(Json::objectValue),
       "  mode: b_mode 1 (no appSetting.b_mode: the device's own), threshold table off\n"},
      {with_table(3), "  mode: b_mode 3, threshold table on (1 signal(s) in thresholdSetting)\n"},
      {with_table("9"),
       "  mode: b_mode 9, threshold table off (only b_mode 3 keeps one: thresholdSetting is "
       "ignored)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.toStyledString());
    const std::string config = folder_.write("host.json", config_text(Json::Value(), c.setting));
    const HostRun checked = host({"check", "--no-trace", "--config", config});
    ASSERT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("slave 1): ok (round "), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find(c.mode), std::string::npos) << checked.out;
    // The register file's values, decoded as the device decodes them.
    EXPECT_NE(checked.out.find(": val_0500 1500, val_0502 49250, val_0504 -2500\n"),
              std::string::npos)
        << checked.out;
    // The 7 is the data id that config_text gives its one device.
    EXPECT_NE(checked.out.find("  record: {\"type\":\"record\",\"dataId\":7,\"recordType\":5050,"),
              std::string::npos)
        << checked.out;
  }
}

// The broker's certificate is verified as run verifies it: against the
// configured CA, for the configured host.
TEST_F(CheckTruthTest, SaysWhetherTheBrokersCertificateVerifies) {
  TempFolder certificate_folder("smd-check-certs");
  const TestCertificates certificates(certificate_folder.file(""));
  const CertificateFiles ours = certificates.authority("smd-check-ca");
  // A second authority that signed nothing the broker uses. A config that trusts only this one
  // must fail to verify the broker's certificate.
  const CertificateFiles theirs = certificates.authority("smd-other-ca");
  const CertificateFiles server =
      certificates.issued(ours, "broker", "127.0.0.1", "subjectAltName=IP:127.0.0.1\n");
  TempFolder tls_broker_folder("smd-check-tls-broker");
  // A separate broker with TLS. It allows anonymous clients, so the configs need no login and the
  // certificate alone decides the verdict.
  MosquittoBroker broker(tls_broker_folder.file(""), "allow_anonymous true\ncafile " + ours.cert +
                                                         "\ncertfile " + server.cert +
                                                         "\nkeyfile " + server.key + "\n");
  broker.start();
  const auto tls_config = [&](const std::string& ca) {
    Json::Value publish = mqtt_at("127.0.0.1", broker.port());
    publish["mqtt"]["tls"]["caFile"] = ca;
    return publish;
  };

  const HostRun verified = host({"check", "--no-trace", "--config",
                                 folder_.write("ours.json", config_text(tls_config(ours.cert))),
                                 "--history", folder_.file("history.db")});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find(", connects, logs in, TLS verified (" + ours.cert +
                              ", issued for 127.0.0.1)"),
            std::string::npos)
      << verified.out;

  const HostRun foreign = host({"check", "--no-trace", "--config",
                                folder_.write("theirs.json", config_text(tls_config(theirs.cert))),
                                "--history", folder_.file("history.db")});
  // A certificate that fails to verify is a warning, like other broker trouble, so the status
  // stays 0.
  EXPECT_EQ(foreign.status, 0) << foreign.out << foreign.err;
  EXPECT_NE(foreign.out.find(": warning: TLS failed at 127.0.0.1:"), std::string::npos)
      << foreign.out;
  EXPECT_NE(foreign.out.find("certificate verify failed"), std::string::npos) << foreign.out;
  // Both checks were given this path, so its absence shows that neither created the history.
  EXPECT_FALSE(std::filesystem::exists(folder_.file("history.db")));
}

// A broker that takes connections and never answers holds the check up for
// a bounded time only, and a stop asked for meanwhile ends it at once.
TEST_F(CheckTruthTest, ABrokerThatNeverAnswersIsBoundedAndAStopEndsTheWait) {
  // Suspends the broker process. The kernel still completes connections on its listening socket,
  // but nothing answers them, so the check meets silence and not a refusal.
  broker_->freeze();
  const std::string config = folder_.write(
      "host.json", config_text(login("right-password"), Json::Value(Json::objectValue)));
  const std::vector<std::string> args = {"check", "--no-trace", "--config",
                                         config,  "--history",  folder_.file("history.db")};
  const HostRun waited = host(args);
  EXPECT_EQ(waited.status, 0) << waited.out << waited.err;
  EXPECT_NE(waited.out.find(": warning: no answer from the broker at 127.0.0.1:" +
                            std::to_string(broker_->port()) + " within 5000 ms"),
            std::string::npos)
      << waited.out;

  TempFolder streams("smd-check-streams");
  HostProcess stopped(streams, args);
  // Waits for the check's first output before signalling, so that the SIGINT reaches a check
  // already at work and not a process still starting.
  ASSERT_TRUE(
      eventually([&] { return stopped.err().find("check: config ") != std::string::npos; }));
  stopped.signal(SIGINT);
  // Three seconds is less than the 5000 ms the check would otherwise wait for the broker, so
  // ending in time shows that the signal cut the wait short. A stopped check exits with 1, unlike
  // the 0 of the full wait.
  EXPECT_EQ(stopped.wait(std::chrono::seconds(3)), 1) << stopped.out() << stopped.err();
  EXPECT_NE(stopped.out().find(": warning: stopped before the broker at 127.0.0.1:"),
            std::string::npos)
      << stopped.out();
  // The stop also covers the device: its round is reported as not made instead of being run after
  // the signal.
  EXPECT_NE(stopped.out().find(": not polled (stopped before its round)"), std::string::npos)
      << stopped.out();
  broker_->crash();  // a stopped process takes no SIGTERM
}

// A history another process holds locked is a warning: run waits for the
// lock at start-up before it refuses the file.
TEST_F(CheckTruthTest, AHistoryLockedByAnotherProcessIsAWarning) {
  const std::string db = folder_.file("locked.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> holder(raw, &sqlite3_close);
  // CREATE TABLE commits by itself, so the file is a real database before the lock is taken. The
  // exclusive transaction is never committed and holds SQLite's lock until `holder` closes the
  // connection at the end of the test. This differs from the flock of UniqueLockFile, which marks
  // a file as another host's and leads to a refusal.
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const HostRun checked =
      host({"check", "--no-trace", "--config",
            folder_.write("host.json", config_text(Json::Value(), Json::Value(Json::objectValue))),
            "--history", db});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("history " + db + ": warning: locked by another process right now"),
            std::string::npos)
      << checked.out;
}

// --strict, for provisioning scripts: what is a warning (run starts and
// retries) fails the check, and a check with no warning still passes.
TEST_F(CheckTruthTest, StrictCountsEveryWarningAsAFailure) {
  struct Case {
    const char* password_file;
    int status, strict_status;
  };
  // The wrong password gives one warning, so its status goes from 0 to 1 under --strict. The right
  // one gives none and stays at 0 both ways.
  for (const Case& c : {Case{"wrong-password", 0, 1}, Case{"right-password", 0, 0}}) {
    SCOPED_TRACE(c.password_file);
    TempFolder folder("smd-check-strict");
    const std::string config = folder.write("host.json", config_text(login(c.password_file)));
    const std::vector<std::string> args = {"check", "--no-trace", "--config",
                                           config,  "--history",  folder.file("history.db")};
    EXPECT_EQ(host(args).status, c.status);
    // A copy of the same arguments, so the added flag is the only difference between the two
    // checks.
    std::vector<std::string> strict = args;
    strict.push_back("--strict");
    const HostRun checked = host(strict);
    EXPECT_EQ(checked.status, c.strict_status) << checked.out << checked.err;
    if (c.strict_status != 0) {
      // The count is exactly 1: the refused login is the only warning, and the history and the
      // device add none.
      EXPECT_NE(checked.out.find("check: --strict: 1 warning(s)"), std::string::npos)
          << checked.out;
    }
  }
}

}  // namespace
