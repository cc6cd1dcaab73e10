// TLS set-ups that cannot work, against a real mosquitto broker with a TLS
// listener that wants a client certificate: the publisher runs in this
// process with its back-off shortened, so one test sees dozens of refused
// attempts in a second. Each refusal is named in one message that says what
// the certificate problem is, however many attempts fail; the records wait
// in the history and nothing reaches the broker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "config/config.h"
#include "publish/mqtt_publisher.h"
#include "qv520/qv520_record_layout.h"
#include "store/history_store.h"
#include "support/in_process_publisher.h"
#include "support/mqtt_broker.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"

namespace {

using namespace std::chrono_literals;
using smd::publish::MqttPublisher;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct TlsRefusal {
  const char* name;
  const char* broker_san;  // the broker's certificate is for this name, not 127.0.0.1
  enum Client { ours, foreign, none } client;  // the certificate the host shows the broker
  const char* expected;                        // the certificate problem, in the message
};
void PrintTo(const TlsRefusal& c, std::ostream* out) { *out << c.name; }

// Our CA with the broker's certificate for 127.0.0.1 and a client's, and a
// CA of someone else, made fresh for each test.
class MqttTlsRefusalTest : public ::testing::TestWithParam<TlsRefusal> {
 protected:
  // `count` records for each of devices 7 and 8, as polling saves them.
  void save_records(int count) {
    if (!store_) store_ = smd::store::HistoryStore::open(db());
    unsigned char record[91] = {};
    for (int n = 0; n < count; ++n) {
      for (std::uint32_t id : {7u, 8u}) {
        record[0] = static_cast<unsigned char>(id);
        store_->save(id, kQV520RecordType, "2026-12-18T09:30:01", record, sizeof record);
      }
    }
    saved_ += 2 * count;
  }
  std::string db() const { return folder_.file("history.db"); }

  TempFolder folder_{"smd-tls-refusal"};
  TempFolder broker_folder_{"smd-tls-refusal-broker"};
  TempFolder certificate_folder_{"smd-tls-refusal-certs"};
  BrokerCertificates tls_{certificate_folder_.file("")};
  std::unique_ptr<smd::store::HistoryStore> store_;
  std::int64_t saved_ = 0;
};

TEST_P(MqttTlsRefusalTest, IsNamedOnceWhilePollingGoesOn) {
  const TlsRefusal& c = GetParam();
  CertificateFiles server = tls_.broker;
  if (c.broker_san != nullptr) {
    server = tls_.certificates.issued(
        tls_.ours, "misnamed-broker", "broker.invalid",
        std::string("subjectAltName=") + c.broker_san + "\nextendedKeyUsage=serverAuth\n");
  }
  MosquittoBroker broker(broker_folder_.file(""), tls_.broker_settings(server));
  broker.start();
  const CertificateFiles subscriber_cert = tls_.certificates.issued(
      tls_.ours, "subscriber", "subscriber", "extendedKeyUsage=clientAuth\n");
  SubscriberTls tls{tls_.ours.cert, subscriber_cert.cert, subscriber_cert.key};
  tls.any_host_name = c.broker_san != nullptr;
  MqttSubscriber subscriber(broker.port(), {"smd/#"}, "test-subscriber", nullptr, nullptr, &tls);
  ASSERT_TRUE(subscriber.wait_subscribed());

  const CertificateFiles foreign_client = tls_.certificates.issued(
      tls_.theirs, "foreign-client", "gateway-1", "extendedKeyUsage=clientAuth\n");
  smd::config::HostConfig config = publisher_config(broker.port());
  smd::config::MqttTlsConfig files;
  files.ca_file = tls_.ours.cert;
  const CertificateFiles* client = c.client == TlsRefusal::ours      ? &tls_.client
                                   : c.client == TlsRefusal::foreign ? &foreign_client
                                                                     : nullptr;
  if (client != nullptr) {
    files.cert_file = client->cert;
    files.key_file = client->key;
  }
  config.mqtt->tls = files;

  save_records(10);
  const std::string log = broker_folder_.file("mosquitto.log");
  {
    StderrCapture err(folder_.file("stderr.txt"));
    // A retry every 20 ms: dozens of refused attempts within a second.
    MqttPublisher::Options options = quick_publisher_options();
    options.timing.longest_retry = options.timing.first_retry;
    MqttPublisher publisher(config, options);
    publisher.start(db());
    // Records keep coming as from polled devices, while the broker refuses
    // attempt after attempt.
    ASSERT_TRUE(eventually(
        [&] {
          save_records(1);
          publisher.record_committed(7);
          publisher.record_committed(8);
          return count_of(read_file(log), "New connection from") >= 30;
        },
        30s))
        << err.text();
    // The history's newest seqs as the publisher last read them.
    ASSERT_TRUE(eventually([&] { return publisher.stats().unsent == saved_; }, 10s))
        << publisher.stats().unsent << " of " << saved_ << "\n"
        << err.text();
    publisher.stop();

    const std::string text = err.text();
    const std::string where = "mqtt broker 127.0.0.1:" + std::to_string(broker.port()) + ": ";
    EXPECT_EQ(count_of(text, where + "TLS failed"), 1u) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    // Nothing else was said about the broker: one ongoing refusal, one message.
    EXPECT_EQ(count_of(text, where), 1u) << text;
    const smd::publish::PublishStats stats = publisher.stats();
    EXPECT_FALSE(stats.connected);
    EXPECT_EQ(stats.records_published, 0u);
    EXPECT_EQ(stats.records_acknowledged, 0u);
    EXPECT_NE(
        publisher.summary().find("0 records acknowledged, " + std::to_string(saved_) + " waiting"),
        std::string::npos)
        << publisher.summary();
  }
  EXPECT_EQ(subscriber.count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MqttTlsRefusalTest,
    ::testing::Values(
        TlsRefusal{"BrokerCertificateForAnotherName", "DNS:broker.invalid", TlsRefusal::ours,
                   "TLS failed: host name verification failed: the broker's certificate is not "
                   "issued for 127.0.0.1 (publish.mqtt.host)"},
        TlsRefusal{"NoClientCertificate", nullptr, TlsRefusal::none,
                   "TLS failed: tlsv13 alert certificate required: the broker wants a client "
                   "certificate (publish.mqtt.tls.certFile and keyFile)"},
        TlsRefusal{"ClientCertificateOfAnotherCa", nullptr, TlsRefusal::foreign,
                   "TLS failed: tlsv1 alert unknown ca: the broker refused our client "
                   "certificate publish.mqtt.tls.certFile"}),
    [](const ::testing::TestParamInfo<TlsRefusal>& test_info) {
      return std::string(test_info.param.name);
    });

}  // namespace
