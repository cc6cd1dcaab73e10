// A reload (SIGHUP) reads the listener's web config again: a renewed
// certificate is served to the next connection, a removed user or a changed
// password is refused from the next request on, on a kept-alive connection
// too, and a file that does not load leaves the one in force, said on
// stderr with the file and the key, while the run goes on and ends with 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "support/host_config.h"
#include "support/host_process.h"
#include "support/metrics_listener.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"
#include "support/tls_http_client.h"

namespace {

using host_config::device;
using host_config::HostConfig;
using host_config::simulator;

const std::string kRegisters = SMD_SOURCE_DIR "/examples/qv520-registers.json";
const std::string kSan = "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";

std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

bool status_is(const std::string& answer, int status) {
  return answer.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0) == 0;
}

class WebConfigReload : public ::testing::Test {
 protected:
  // A connection the listener closed is a failed send, not the test's end.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // The files the web config names; a renewal writes new ones in their place.
  void serve(const CertificateFiles& files) const {
    namespace fs = std::filesystem;
    fs::copy_file(files.cert, cert_, fs::copy_options::overwrite_existing);
    fs::copy_file(files.key, key_, fs::copy_options::overwrite_existing);
    ::chmod(key_.c_str(), 0600);
  }

  // `users`: user -> password, hashed at the least cost.
  std::string users_text(const std::map<std::string, std::string>& users) const {
    std::string text = "basic_auth_users:\n";
    for (const auto& [user, password] : users) {
      text += "  " + user + ": " + tls_http::bcrypt(password, 4) + "\n";
    }
    return text;
  }

  std::string tls_text(const std::string& extra = "") const {
    return "tls_server_config:\n  cert_file: " + cert_ + "\n  key_file: " + key_ + "\n" + extra;
  }

  void write_web(const std::string& text) const { folder_.write("web.yml", text); }

  // Starts the run and waits for its listener.
  void start() {
    HostConfig config;
    config.add(device(7, simulator(kRegisters), 50))["transport"]["timeoutMs"] = 2000;
    host_.emplace(folder_, std::vector<std::string>{
                               "run", "--config", folder_.write("host.json", config.text()),
                               "--metrics", "127.0.0.1:0", "--web-config", web_});
    std::optional<int> port;
    ASSERT_TRUE(eventually([&] { return (port = served_port(host_->err(), "https")).has_value(); }))
        << host_->err();
    port_ = *port;
  }

  // SIGHUP, then the web config's verdict and the devices' own: stderr after both.
  std::string reload(const std::string& verdict) {
    const std::string before = host_->err();
    const std::size_t verdicts = occurrences(before, verdict);
    const std::size_t reloads = occurrences(before, "reloaded:");
    host_->signal(SIGHUP);
    EXPECT_TRUE(eventually([&] {
      const std::string err = host_->err();
      return occurrences(err, verdict) > verdicts && occurrences(err, "reloaded:") > reloads;
    })) << host_->err();
    return host_->err().substr(before.size());
  }

  tls_http::Client connect() const { return tls_http::Client(port_, ca_.cert); }

  TempFolder folder_{"smd-web-reload"};
  TestCertificates certificates_{folder_.path()};
  CertificateFiles ca_ = certificates_.authority("site-ca");
  CertificateFiles first_ = certificates_.issued(ca_, "listener-one", "listener-one", kSan);
  std::string cert_ = folder_.file("served.pem");
  std::string key_ = folder_.file("served.key");
  std::string web_ = folder_.file("web.yml");
  std::optional<HostProcess> host_;
  int port_ = 0;
};

TEST_F(WebConfigReload, ARenewedCertificateIsServedToNewConnectionsAndOldOnesCloseAfterAnAnswer) {
  serve(first_);
  write_web(tls_text() + users_text({{"prometheus", "scrape-pass"}}));
  start();
  const std::string login = tls_http::basic("prometheus", "scrape-pass");
  tls_http::Client before = connect();
  ASSERT_TRUE(before.connected());
  EXPECT_EQ(before.peer_serial(), "01");
  ASSERT_TRUE(status_is(before.get("/metrics", login), 200));

  // Nothing changed: said so, and the open connection is left alone.
  const std::string unchanged = reload("reread, unchanged");
  EXPECT_NE(unchanged.find("web config " + web_ +
                           " reread, unchanged (TLS 1.2 or later, login "
                           "for 1 user)"),
            std::string::npos)
      << unchanged;
  const std::string kept = before.get("/metrics", login);
  EXPECT_TRUE(status_is(kept, 200)) << kept;
  EXPECT_NE(kept.find("Connection: keep-alive"), std::string::npos) << kept.substr(0, 300);

  const CertificateFiles second = certificates_.issued(ca_, "listener-two", "listener-two", kSan);
  serve(second);
  const std::string renewed = reload("reread (");
  EXPECT_NE(renewed.find("TLS replaced, serving subject CN=listener-two, serial 0x02"),
            std::string::npos)
      << renewed;
  EXPECT_NE(renewed.find("users unchanged"), std::string::npos) << renewed;

  tls_http::Client after = connect();
  ASSERT_TRUE(after.connected());
  EXPECT_EQ(after.peer_serial(), "02");
  EXPECT_NE(after.peer_subject().find("CN=listener-two"), std::string::npos);
  // The login is the one remembered before: the users did not change.
  EXPECT_TRUE(status_is(after.get("/metrics", login), 200));

  // The connection from before the renewal answers once more, then closes.
  const std::string last = before.get("/metrics", login);
  EXPECT_TRUE(status_is(last, 200)) << last;
  EXPECT_NE(last.find("Connection: close"), std::string::npos) << last.substr(0, 300);
  EXPECT_EQ(before.get("/metrics", login), "");
  EXPECT_EQ(host_->stop(), 0) << host_->err();
}

TEST_F(WebConfigReload, ARemovedUserOrAChangedPasswordIsRefusedAtOnceAlsoOnAKeptAliveConnection) {
  serve(first_);
  const std::string carol_hash = tls_http::bcrypt("carol-1", 4);
  write_web(tls_text() + users_text({{"alice", "alice-1"}, {"bob", "bob-1"}}) +
            "  carol: " + carol_hash + "\n");
  start();
  tls_http::Client kept = connect();
  ASSERT_TRUE(kept.connected());
  // Each verified, so each is remembered by the listener.
  for (const auto& [user, password] :
       {std::pair{"alice", "alice-1"}, {"bob", "bob-1"}, {"carol", "carol-1"}}) {
    ASSERT_TRUE(status_is(kept.get("/metrics", tls_http::basic(user, password)), 200)) << user;
  }

  // bob removed, alice's password changed, carol's hash left as it was.
  write_web(tls_text() + users_text({{"alice", "alice-2"}}) + "  carol: " + carol_hash + "\n");
  const std::string line = reload("reread (");
  EXPECT_NE(line.find("users changed: 2 users, remembered logins forgotten"), std::string::npos)
      << line;
  EXPECT_NE(line.find("TLS unchanged"), std::string::npos) << line;

  struct Case {
    const char* user;
    const char* password;
    int status;
  };
  const Case cases[] = {
      {"bob", "bob-1", 401},
      {"alice", "alice-1", 401},
      {"alice", "alice-2", 200},
      {"carol", "carol-1", 200},
  };
  for (const Case& c : cases) {
    const std::string login = tls_http::basic(c.user, c.password);
    const std::string on_kept = kept.get("/metrics", login);
    EXPECT_TRUE(status_is(on_kept, c.status)) << c.user << ":" << c.password << " kept-alive\n"
                                              << on_kept.substr(0, 200);
    tls_http::Client fresh = connect();
    const std::string on_new = fresh.get("/metrics", login);
    EXPECT_TRUE(status_is(on_new, c.status)) << c.user << ":" << c.password << " new\n"
                                             << on_new.substr(0, 200);
  }
  EXPECT_EQ(host_->stop(), 0) << host_->err();
}

TEST_F(WebConfigReload, AWebConfigThatDoesNotLoadLeavesTheOneInForceAndSaysWhy) {
  serve(first_);
  const std::string users = users_text({{"prometheus", "scrape-pass"}});
  write_web(tls_text() + users);
  start();
  const std::string login = tls_http::basic("prometheus", "scrape-pass");
  tls_http::Client kept = connect();
  ASSERT_TRUE(status_is(kept.get("/metrics", login), 200));
  const CertificateFiles other = certificates_.issued(ca_, "other", "other", kSan);

  struct Case {
    const char* fault;
    std::function<void()> make;
    std::string said;  // a word of the refusal: the key, or the file's own fault
  };
  const Case cases[] = {
      {"file removed", [&] { std::remove(web_.c_str()); }, "No such file"},
      {"not YAML", [&] { write_web("tls_server_config: [\n"); }, "not YAML"},
      {"key of another certificate",
       [&] {
         write_web("tls_server_config:\n  cert_file: " + other.cert + "\n  key_file: " + key_ +
                   "\n" + users);
       },
       "tls_server_config.key_file"},
      {"certificate file missing",
       [&] {
         write_web("tls_server_config:\n  cert_file: " + folder_.file("gone.pem") +
                   "\n  key_file: " + key_ + "\n" + users);
       },
       "tls_server_config.cert_file"},
      {"refused setting", [&] { write_web(tls_text("  min_version: TLS10\n") + users); },
       "tls_server_config.min_version"},
      {"hash not bcrypt", [&] { write_web(tls_text() + "basic_auth_users:\n  prometheus: x\n"); },
       "basic_auth_users"},
  };
  for (const Case& c : cases) {
    c.make();
    const std::string said = reload("web config reload refused");
    EXPECT_NE(said.find("web config " + web_), std::string::npos) << c.fault << "\n" << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.fault << "\n" << said;
    EXPECT_NE(said.find("and reload again"), std::string::npos) << c.fault << "\n" << said;
    // The devices' own reload went on regardless.
    EXPECT_NE(said.find("reloaded:"), std::string::npos) << c.fault << "\n" << said;

    tls_http::Client fresh = connect();
    ASSERT_TRUE(fresh.connected()) << c.fault;
    EXPECT_EQ(fresh.peer_serial(), "01") << c.fault;
    EXPECT_TRUE(status_is(fresh.get("/metrics", login), 200)) << c.fault;
    EXPECT_TRUE(status_is(kept.get("/metrics", login), 200)) << c.fault;
  }
  EXPECT_EQ(host_->stop(), 0) << host_->err();
}

}  // namespace
