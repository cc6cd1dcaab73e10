// Prometheus itself scrapes `smd-host run --metrics ... --web-config` over
// TLS with a login, as a site's Prometheus would: the target is up, with the
// host's samples in its database, and a scrape with a wrong password is
// down with the listener's 401.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <sys/stat.h>

#include <optional>
#include <sstream>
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

// Prometheus's address, from its line `msg="Listening on" address=127.0.0.1:PORT`.
std::optional<std::string> prometheus_address(const std::string& err) {
  const std::string marker = "msg=\"Listening on\" address=";
  const auto at = err.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto end = err.find_first_of(" \n", at + marker.size());
  // The text is read while Prometheus is still writing it: without a terminator the port may be
  // cut short, so the caller has to poll again.
  if (end == std::string::npos) return std::nullopt;
  return err.substr(at + marker.size(), end - at - marker.size());
}

// A failed connection, a status other than 200 and a body that is not JSON all give nullopt, which
// the polling callers below take as "not yet".
std::optional<Json::Value> api(const std::string& address, const std::string& path) {
  httplib::Client client("http://" + address);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  const httplib::Result result = client.Get(path.c_str());
  if (!result || result->status != 200) return std::nullopt;
  Json::Value value;
  std::istringstream in(result->body);
  Json::CharReaderBuilder reader;
  std::string errors;
  if (!Json::parseFromStream(reader, in, &value, &errors)) return std::nullopt;
  return value;
}

// The active target of `job`, as /api/v1/targets lists it.
Json::Value target_of(const Json::Value& targets, const std::string& job) {
  // `targets` is const, so a missing key reads as null and the loop simply runs zero times.
  for (const Json::Value& target : targets["data"]["activeTargets"]) {
    if (target["labels"]["job"].asString() == job) return target;
  }
  // The health of a null target reads as "", neither "up" nor "down", so the poll goes on.
  return Json::Value();
}

// One entry for the `scrape_configs` list; the indentation is part of the YAML. The password goes
// in unquoted, so it must be a plain YAML scalar.
std::string scrape_job(const std::string& job, const std::string& ca, const std::string& password,
                       int port) {
  return "  - job_name: " + job + "\n    scheme: https\n    tls_config:\n      ca_file: " + ca +
         "\n    basic_auth:\n      username: prometheus\n      password: " + password +
         "\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(port) + "']\n";
}

TEST(PrometheusTlsScrape, PrometheusScrapesThroughTlsAndTheLoginAndIsRefusedWithoutIt) {
  TempFolder folder("smd-prometheus");
  TestCertificates certificates(folder.path());
  const CertificateFiles ca = certificates.authority("site-ca");
  // Prometheus scrapes by IP address, and its TLS client matches that against the subject
  // alternative names, not the common name.
  const CertificateFiles listener = certificates.issued(
      ca, "listener", "127.0.0.1", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  ::chmod(listener.key.c_str(), 0600);
  // The listener's side holds only the bcrypt hash; the scraper's configuration below carries the
  // password itself.
  const std::string web = folder.write(
      "web.yml",
      "tls_server_config:\n  cert_file: " + listener.cert + "\n  key_file: " + listener.key +
          "\nbasic_auth_users:\n  prometheus: " + tls_http::bcrypt("scrape-pass", 6) + "\n");
  HostConfig config;
  config.add(device(7, simulator(kRegisters), 50))["transport"]["timeoutMs"] = 2000;
  HostProcess host(folder, {"run", "--config", folder.write("host.json", config.text()),
                            "--metrics", "127.0.0.1:0", "--web-config", web});
  // With port 0 the system picks a free port, so the real one has to come from the host's standard
  // error before `*port` can be used.
  std::optional<int> port;
  ASSERT_TRUE(eventually([&] { return (port = served_port(host.err(), "https")).has_value(); }))
      << host.err();
  EXPECT_NE(host.err().find("(web config " + web + ": TLS 1.2 or later, login for 1 user)"),
            std::string::npos)
      << host.err();

  // Both jobs share the port and the CA and differ only in the password, so the TLS setup cannot
  // explain one failing alone. The short interval brings results within the polls below, and
  // Prometheus takes no timeout longer than its interval.
  const std::string scrape_config =
      folder.write("prometheus.yml",
                   "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                   "scrape_configs:\n" +
                       scrape_job("smd", ca.cert, "scrape-pass", *port) +
                       scrape_job("intruder", ca.cert, "guess", *port));
  // The address line is logged at info level; a higher level would hide it from
  // `prometheus_address`.
  ChildProcess prometheus(
      folder,
      {"prometheus", "--config.file=" + scrape_config, "--storage.tsdb.path=" + folder.file("tsdb"),
       "--web.listen-address=127.0.0.1:0", "--log.level=info"},
      "prometheus");
  std::optional<std::string> address;
  ASSERT_TRUE(eventually([&] {
    return (address = prometheus_address(prometheus.err())).has_value();
  })) << prometheus.err();

  // Declared outside the lambda so that the last answer is still there for the failure message and
  // the 401 check.
  Json::Value smd, intruder;
  const bool settled = eventually([&] {
    const std::optional<Json::Value> targets = api(*address, "/api/v1/targets");
    if (!targets) return false;
    smd = target_of(*targets, "smd");
    intruder = target_of(*targets, "intruder");
    // A target is "unknown" until its first scrape, so both states must be reached in the same
    // answer.
    return smd["health"].asString() == "up" && intruder["health"].asString() == "down";
  });
  ASSERT_TRUE(settled) << "smd: " << smd.toStyledString()
                       << "intruder: " << intruder.toStyledString() << prometheus.err();
  // "down" alone could also mean a refused connection or a failed handshake; the 401 shows that
  // the request got as far as the login.
  EXPECT_NE(intruder["lastError"].asString().find("401"), std::string::npos)
      << intruder.toStyledString();

  // The samples went into Prometheus's own database: asked through its query API.
  Json::Value result;
  ASSERT_TRUE(eventually([&] {
    // The encoded selector is `{job="smd"}`.
    const std::optional<Json::Value> answer =
        api(*address, "/api/v1/query?query=smd_device_rounds_completed_total%7Bjob%3D%22smd%22%7D");
    if (!answer) return false;
    result = (*answer)["data"]["result"];
    // The size is tested first, as an empty result has no element 0. A sample is a pair of
    // timestamp and value, the value a string, hence index 1 and `stod`.
    return result.size() == 1 && std::stod(result[0]["value"][1].asString()) >= 1;
  })) << result.toStyledString();
  EXPECT_EQ(result[0]["metric"]["data_id"].asString(), "7");
  // And the intruder's scrapes, counted by the listener, as Prometheus read them.
  ASSERT_TRUE(eventually([&] {
    // Refused scrapes bring back no metrics, so this counter arrives through the "smd" job,
    // possibly one scrape after the refusal; hence another poll.
    const std::optional<Json::Value> answer =
        api(*address, "/api/v1/query?query=smd_listener_logins_refused_total%7Bjob%3D%22smd%22%7D");
    if (!answer) return false;
    result = (*answer)["data"]["result"];
    return result.size() == 1 && std::stod(result[0]["value"][1].asString()) >= 1;
  })) << result.toStyledString();
  // The scraper goes first, so the host shuts down with no Prometheus still calling it.
  prometheus.stop();
  EXPECT_EQ(host.stop(), 0) << host.err();
}

}  // namespace
