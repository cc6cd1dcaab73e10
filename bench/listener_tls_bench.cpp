// What the listener's web config costs a scrape: /metrics of 1,000 devices
// over TLS with a login already verified, against the same scrape over
// plain HTTP in the same run; on a kept-alive connection and on a new one
// each time (its handshake included); and one bcrypt at cost 10, what the
// remembered login saves each scrape. The CPU time is the whole process's,
// the listener's thread included, so a loaded machine's waits do not count.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/metric_registry.h"
#include "base/unique_fd.h"
#include "config/web_config.h"
#include "metrics/metrics_server.h"
#include "support/raw_http_client.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"
#include "support/tls_http_client.h"

namespace {

using namespace smd::base;
using namespace smd::config;
using namespace smd::metrics;

// One listener of each kind, for the whole run.
struct Listeners {
  Listeners()
      : certificates(folder.path()),
        ca(certificates.authority("bench-ca")),
        listener(
            certificates.issued(ca, "listener", "127.0.0.1",
                                "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")) {
    ::chmod(listener.key.c_str(), 0600);
    // About what 1,000 devices give: a dozen series each.
    for (int id = 0; id < 1000; ++id) {
      for (int series = 0; series < 12; ++series) {
        registry
            .gauge("smd_bench_series_" + std::to_string(series), "A bench series",
                   {{"data_id", std::to_string(id)}})
            .set(id * 0.5);
      }
    }
    const WebConfig web = read_web_config(folder.write(
        "web.yml",
        "tls_server_config:\n  cert_file: " + listener.cert + "\n  key_file: " + listener.key +
            "\nbasic_auth_users:\n  prometheus: " + tls_http::bcrypt("scrape-pass", 10) + "\n"));
    plain = MetricsServer::start("127.0.0.1:0", registry);
    tls = MetricsServer::start("127.0.0.1:0", registry, nullptr, nullptr, &web);
  }
  TempFolder folder{"smd-tls-bench"};
  TestCertificates certificates;
  CertificateFiles ca, listener;
  MetricRegistry registry;
  std::unique_ptr<MetricsServer> plain, tls;
  const std::string login = tls_http::basic("prometheus", "scrape-pass");
};

Listeners& listeners() {
  static Listeners instance;
  return instance;
}

void require(benchmark::State& state, const std::string& answer) {
  if (raw_http::status_of(answer) != 200) state.SkipWithError("scrape not answered with 200");
}

void PlainScrapeKeptAlive(benchmark::State& state) {
  Listeners& l = listeners();
  const UniqueFd fd = raw_http::connect_to(l.plain->port());
  for (auto _ : state) {
    raw_http::send_all(fd.get(), raw_http::get("/metrics"));
    require(state, raw_http::read_answer(fd.get(), std::chrono::seconds(10)));
  }
}
BENCHMARK(PlainScrapeKeptAlive)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void TlsLoginScrapeKeptAlive(benchmark::State& state) {
  Listeners& l = listeners();
  tls_http::Client client(l.tls->port(), l.ca.cert);
  for (auto _ : state) require(state, client.get("/metrics", l.login));
}
BENCHMARK(TlsLoginScrapeKeptAlive)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void PlainScrapeNewConnection(benchmark::State& state) {
  Listeners& l = listeners();
  for (auto _ : state) {
    const UniqueFd fd = raw_http::connect_to(l.plain->port());
    raw_http::send_all(fd.get(), raw_http::get("/metrics"));
    require(state, raw_http::read_answer(fd.get(), std::chrono::seconds(10)));
  }
}
BENCHMARK(PlainScrapeNewConnection)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void TlsLoginScrapeNewConnection(benchmark::State& state) {
  Listeners& l = listeners();
  for (auto _ : state) {
    tls_http::Client client(l.tls->port(), l.ca.cert);
    require(state, client.get("/metrics", l.login));
  }
}
BENCHMARK(TlsLoginScrapeNewConnection)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// What a login costs when it is not remembered.
void BcryptCost10(benchmark::State& state) {
  const std::string hash = tls_http::bcrypt("scrape-pass", 10);
  for (auto _ : state) {
    crypt_data data{};
    benchmark::DoNotOptimize(crypt_r("scrape-pass", hash.c_str(), &data));
  }
}
BENCHMARK(BcryptCost10)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
