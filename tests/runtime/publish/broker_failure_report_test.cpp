// Which failed attempts at a broker are reported: a sequence of failures,
// as the publisher's attempts end, and the messages they give on stderr.
#include "publish/broker_failure_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "support/in_process_publisher.h"
#include "support/temp_folder.h"

namespace {

using smd::publish::FailureKind;

constexpr const char* kUnknownCa =
    "TLS failed: tlsv1 alert unknown ca: the broker refused our client certificate";
constexpr const char* kCertificateRequired =
    "TLS failed: tlsv13 alert certificate required: the broker wants a client certificate";

struct Attempt {
  const char* cause;  // nullptr: the attempt connected
  FailureKind kind;
  bool reported;  // expected: a message naming `cause` now
  // When it ends, after the first; -1: a second after the one before, as the
  // publisher's first retries are.
  int at_ms = -1;
};

struct ReportCase {
  const char* name;
  std::vector<Attempt> attempts;
  bool tls = true;  // the connection is a TLS session
};
void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class BrokerFailureReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(BrokerFailureReportTest, NamesEachFailureOnceWhileItGoesOn) {
  TempFolder folder("smd-failure-report");
  StderrCapture err(folder.file("stderr.txt"));
  // No repeat within the test: every message is one of a new failure.
  smd::publish::BrokerFailureReport report("mqtt broker 127.0.0.1:8883", std::chrono::hours(1),
                                           std::chrono::seconds(30), GetParam().tls);
  std::size_t seen = 0;
  const std::vector<Attempt>& attempts = GetParam().attempts;
  const auto start = smd::publish::BrokerFailureReport::Clock::now();
  auto at = start;
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    const Attempt& a = attempts[i];
    at = a.at_ms >= 0 ? start + std::chrono::milliseconds(a.at_ms)
         : i == 0     ? start
                      : at + std::chrono::seconds(1);
    if (a.cause == nullptr) {
      report.connected();
      seen = err.text().size();
      continue;
    }
    report.failed(a.cause, a.kind, at);
    const std::string text = err.text();
    const std::string written = text.substr(seen);
    seen = text.size();
    if (a.reported) {
      EXPECT_NE(written.find(std::string("mqtt broker 127.0.0.1:8883: ") + a.cause),
                std::string::npos)
          << "attempt " << i << ": " << written;
      EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << "attempt " << i;
    } else {
      EXPECT_EQ(written, "") << "attempt " << i;
    }
  }
}

constexpr FailureKind kTls = FailureKind::tls;
constexpr FailureKind kUnexplained = FailureKind::unexplained;
constexpr FailureKind kNamed = FailureKind::named;

// `n` attempts that fail with `cause` and no reason, none reported.
std::vector<Attempt> unreported(const char* cause, int n) {
  return std::vector<Attempt>(static_cast<std::size_t>(n), Attempt{cause, kUnexplained, false});
}

std::vector<Attempt> then(std::vector<Attempt> first, const std::vector<Attempt>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokerFailureReportTest,
    ::testing::Values(
        // The refused client certificate, as libmosquitto reports it under load:
        // now and then attempts that end in a bare "Protocol error" or a lost
        // connection between ones that name the refusal.
        ReportCase{"UnexplainedAttemptsBetweenTlsRefusalsAreTheRefusal",
                   then(then({{kUnknownCa, kTls, true},
                              {kUnknownCa, kTls, false},
                              {"Protocol error", kUnexplained, false},
                              {kUnknownCa, kTls, false}},
                             unreported("connection lost", 7)),
                        then({{kUnknownCa, kTls, false}}, unreported("Protocol error", 3)))},
        // Failures without a reason that go on are a failure of their own:
        // after a refusal, the eighth in a row.
        ReportCase{
            "UnexplainedFailuresThatGoOnAreReported",
            then(then({{kCertificateRequired, kTls, true}}, unreported("connection lost", 7)),
                 {{"connection lost", kUnexplained, true},
                  {"connection lost", kUnexplained, false},
                  {kCertificateRequired, kTls, true}})},
        // The first attempts, too, may see the refusal only as a failed system
        // call: they wait for one that says more.
        ReportCase{"AnUnexplainedFirstAttemptWaitsForTheRefusal",
                   {{"Protocol error", kUnexplained, false},
                    {"Protocol error", kUnexplained, false},
                    {kUnknownCa, kTls, true},
                    {"Protocol error", kUnexplained, false},
                    {kUnknownCa, kTls, false}}},
        // Quick retries on a loaded machine: several attempts in a row may
        // fail without a reason before one names the refusal, within a moment.
        ReportCase{"QuickUnexplainedFirstAttemptsWaitForTheRefusal",
                   {{"Protocol error", kUnexplained, false, 0},
                    {"Protocol error", kUnexplained, false, 20},
                    {"Protocol error", kUnexplained, false, 40},
                    {"connection lost", kUnexplained, false, 60},
                    {kUnknownCa, kTls, true, 80},
                    {"Protocol error", kUnexplained, false, 100},
                    {"Protocol error", kUnexplained, false, 120},
                    {"Protocol error", kUnexplained, false, 140},
                    {"Protocol error", kUnexplained, false, 160},
                    {"Protocol error", kUnexplained, false, 180},
                    {"Protocol error", kUnexplained, false, 200},
                    {"Protocol error", kUnexplained, false, 220},
                    {"Protocol error", kUnexplained, false, 240},
                    {kUnknownCa, kTls, false, 260}}},
        ReportCase{"UnexplainedFirstAttemptsThatGoOnAreReported",
                   {{"Protocol error", kUnexplained, false},
                    {"Protocol error", kUnexplained, false},
                    {"Protocol error", kUnexplained, true},
                    {"Protocol error", kUnexplained, false}}},
        // Without TLS there is no refusal to wait for.
        ReportCase{"WithoutTlsAnUnexplainedFailureIsReportedAtOnce",
                   {{"connection lost", kUnexplained, true},
                    {"connection refused: nothing listens there", kNamed, true},
                    {"connection lost", kUnexplained, true}},
                   false},
        // Another TLS reason, or a cause with a reason of its own, is new; after
        // one that is no refusal, failures without a reason wait as at first.
        ReportCase{"ANewCauseIsReportedAtOnce",
                   {{kUnknownCa, kTls, true},
                    {kCertificateRequired, kTls, true},
                    {"connection refused: nothing listens there", kNamed, true},
                    {"connection lost", kUnexplained, false},
                    {"connection lost", kUnexplained, false},
                    {"connection lost", kUnexplained, true},
                    {kCertificateRequired, kTls, true}}},
        // Once a connection was up, a lost one is not the old refusal.
        ReportCase{"UnexplainedAfterAConnectionIsReported",
                   {{kUnknownCa, kTls, true},
                    {nullptr, kNamed, false},
                    {"connection lost", kUnexplained, true}}}),
    [](const ::testing::TestParamInfo<ReportCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
