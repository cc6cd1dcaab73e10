// The listener against clients that ask and never read, ask the same thing
// many times over, or come by the hundred: every scrape is answered, honest
// clients are answered rather than cut off, and what waits unsent for
// clients that do not read is bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/metric_registry.h"
#include "base/unique_fd.h"
#include "metrics/http_server.h"
#include "metrics/metrics_server.h"
#include "metrics/status_source.h"
#include "support/non_reading_clients.h"
#include "support/raw_http_client.h"

namespace smd::metrics {
namespace {

using namespace std::chrono_literals;
using raw_http::Clock;
using raw_http::connect_to;
using raw_http::get;
using raw_http::read_answer;
using raw_http::send_all;
using raw_http::status_of;

// A status of about the size 100 devices give, and a window's worth of
// samples per listed id, as the host's own source answers.
class SizedStatus : public StatusSource {
 public:
  std::string status_json() const override {
    return "{\"pad\":\"" + std::string(64 * 1024, 's') + "\"}";
  }
  std::string samples_json(const std::vector<std::uint32_t>& data_ids,
                           std::int64_t) const override {
    std::string out = "{\"devices\":[";
    for (const std::uint32_t id : data_ids) {
      out += "{\"dataId\":" + std::to_string(id) + ",\"pad\":\"" + std::string(16 * 1024, 'v') +
             "\"},";
    }
    return out + "]}";
  }
};

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.gauge("smd_up", "Always 1", {}).set(1);
    server_ = MetricsServer::start("127.0.0.1:0", registry_, &status_);
    port_ = server_->port();
  }

  // A scrape as Prometheus makes it, its request sent `after` connecting;
  // true when answered whole within a bound generous for a loaded machine.
  bool scrape(std::chrono::milliseconds after = 0ms) const {
    UniqueFd fd = connect_to(port_);
    if (!fd) return false;
    // The client's own pace (a scraper's request comes a moment after its
    // connect), not a wait for the server.
    if (after > 0ms) std::this_thread::sleep_for(after);
    if (!send_all(fd.get(), get("/metrics"))) return false;
    const std::string answer = read_answer(fd.get(), 10s);
    return status_of(answer) == 200 && answer.find("smd_up 1") != std::string::npos;
  }

  MetricRegistry registry_;
  SizedStatus status_;
  std::unique_ptr<MetricsServer> server_;
  int port_ = 0;
};

struct SamplesCase {
  const char* name;
  std::string ids;
  int status;
  std::vector<std::uint32_t> answered;  // the devices in the answer, in order
};

void PrintTo(const SamplesCase& c, std::ostream* out) { *out << c.name; }

std::string id_list(int from, int to, int times = 1) {
  std::string ids;
  for (int t = 0; t < times; ++t) {
    for (int i = from; i <= to; ++i) ids += (ids.empty() ? "" : ",") + std::to_string(i);
  }
  return ids;
}

std::vector<std::uint32_t> id_range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = from; i <= to; ++i) ids.push_back(i);
  return ids;
}

class SamplesQuery : public HostileClients, public ::testing::WithParamInterface<SamplesCase> {};

// Ids are a set: an id listed again adds nothing, so the answer's size is
// bounded by the number of distinct ids, and that number is bounded too.
TEST_P(SamplesQuery, AnswersEachDeviceOnceWithinTheBound) {
  const SamplesCase& c = GetParam();
  UniqueFd fd = connect_to(port_);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(send_all(fd.get(), get("/api/v1/samples?ids=" + c.ids)));
  const std::string answer = read_answer(fd.get(), 10s);
  ASSERT_EQ(status_of(answer), c.status) << answer.substr(0, 300);
  if (c.status != 200) return;
  const std::string body = raw_http::body_of(answer);
  const std::string expected = status_.samples_json(c.answered, 0);
  EXPECT_EQ(body.size(), expected.size());
  EXPECT_TRUE(body == expected) << "not the devices listed, each once, in order";
}

INSTANTIATE_TEST_SUITE_P(
    Ids, SamplesQuery,
    ::testing::Values(SamplesCase{"one", "7", 200, {7}},
                      SamplesCase{"one_repeated_to_the_line_bound", id_list(7, 7, 990), 200, {7}},
                      SamplesCase{"escaped_commas", "8%2C7%2C8%2C7%2C8", 200, {8, 7}},
                      SamplesCase{"a_page_repeated", id_list(1, 60, 5), 200, id_range(1, 60)},
                      SamplesCase{"at_the_bound", id_list(1, 100), 200, id_range(1, 100)},
                      SamplesCase{"past_the_bound", id_list(1, 101), 400, {}}),
    [](const ::testing::TestParamInfo<SamplesCase>& test) { return std::string(test.param.name); });

struct HostileCase {
  const char* name;
  std::string request;
  int requests;  // pipelined, never read
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class ScrapesBeside : public HostileClients, public ::testing::WithParamInterface<HostileCase> {};

// Clients that ask for the page's data over and over and never read hold
// every slot, with answers that sit unsent; scrapes that send their request a moment after
// connecting are still answered, every one.
TEST_P(ScrapesBeside, NonReadersAreAllAnswered) {
  const HostileCase& c = GetParam();
  const raw_http::NonReaders hostile(port_, 300, c.request, c.requests);
  int answered = 0;
  for (int i = 0; i < 20; ++i) answered += scrape(20ms) ? 1 : 0;
  EXPECT_EQ(answered, 20);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, ScrapesBeside,
    ::testing::Values(HostileCase{"status", get("/api/v1/status"), 400},
                      HostileCase{"repeated_samples_left_unsent",
                                  get("/api/v1/samples?ids=" + id_list(1, 60, 5)), 40}),
    [](const ::testing::TestParamInfo<HostileCase>& test) { return std::string(test.param.name); });

// As many clients again as there are slots, each asking for the status a
// few times, honestly: every request is answered, none cut off unanswered.
TEST_F(HostileClients, HundredsOfHonestClientsAreAllAnswered) {
  constexpr int kClients = 200;
  constexpr int kRequests = 5;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([this, &answered] {
      for (int r = 0; r < kRequests; ++r) {
        UniqueFd fd = connect_to(port_);
        if (!fd || !send_all(fd.get(), get("/api/v1/status"))) continue;
        if (!raw_http::body_of(read_answer(fd.get(), 30s)).empty()) ++answered;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered, kClients * kRequests);
}

// More than the kernel takes for a client that does not read: what the
// sending socket may hold (its largest buffer) and what the receiving one
// holds before it is read from (its first buffer), twice over.
std::size_t answer_beyond_socket_buffers() {
  const auto field = [](const char* path, int index) {
    std::ifstream in(path);
    std::size_t value = 0;
    for (int i = 0; i <= index; ++i) in >> value;
    return value;
  };
  const std::size_t held =
      field("/proc/sys/net/ipv4/tcp_wmem", 2) + field("/proc/sys/net/ipv4/tcp_rmem", 1);
  // Twice what the two sockets can hold, and no more: a sanitizer build
  // moves every byte of it slowly.
  return std::max<std::size_t>(1u << 20, 2 * held);
}

// The bytes that wait unsent for clients that do not read are bounded all
// together: past the bound the client that took nothing for longest is
// closed, long before its write deadline.
TEST(HttpServerUnsentBound, ClosesClientsThatDoNotReadOnceTheBoundIsReached) {
  const std::size_t kAnswer = answer_beyond_socket_buffers();
  HttpServerOptions options;
  options.max_unsent_bytes = kAnswer;
  options.write_timeout = 120s;
  HttpServer server("127.0.0.1", 0, options);
  server.route("/big", [kAnswer](const HttpRequest&) {
    HttpResponse response;
    response.body.assign(kAnswer, 'b');
    return response;
  });
  server.start();
  constexpr int kClients = 6;
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(connect_to(server.port()));
    ASSERT_TRUE(clients.back());
    ASSERT_TRUE(send_all(clients.back().get(), get("/big")));
  }
  // Every request has its answer begun before any is read.
  for (const UniqueFd& fd : clients) ASSERT_TRUE(raw_http::readable(fd.get(), 10s));
  int cut_off = 0;
  for (const UniqueFd& fd : clients) {
    std::size_t got = 0;
    char buffer[65536];
    while (raw_http::readable(fd.get(), 30s)) {
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (got > kAnswer) break;  // the whole answer and its head
    }
    if (got < kAnswer) ++cut_off;
  }
  // One answer fits the bound; the kernel holds part of a few others.
  EXPECT_GE(cut_off, kClients - 3);
}

// With the page's room taken by a client that does not read, a scrape is
// answered at once and another page request waits, unanswered but open,
// until the room frees.
TEST(HttpServerRooms, AScrapeIsAnsweredWhilePageRequestsWaitForRoom) {
  const std::size_t big = answer_beyond_socket_buffers();
  HttpServerOptions options;
  options.max_shared_answers = 1;
  options.write_timeout = 60s;
  // Room for both big answers unsent at once: this test is of the rooms, and
  // the bound on unsent bytes would otherwise close the waiting page client
  // when its answer is made before the server has seen the hog go.
  options.max_unsent_bytes = 4 * big;
  HttpServer server("127.0.0.1", 0, options);
  server.route("/page", [big](const HttpRequest&) {
    HttpResponse response;
    response.body.assign(big, 'p');
    return response;
  });
  server.route(
      "/metrics",
      [](const HttpRequest&) {
        HttpResponse response;
        response.body = "smd_up 1\n";
        return response;
      },
      HttpServer::Room::reserved);
  server.start();

  UniqueFd hog = connect_to(server.port());
  ASSERT_TRUE(hog);
  ASSERT_TRUE(send_all(hog.get(), get("/page")));
  ASSERT_TRUE(raw_http::readable(hog.get(), 10s));  // its answer is being written
  UniqueFd page = connect_to(server.port());
  ASSERT_TRUE(page);
  ASSERT_TRUE(send_all(page.get(), get("/page")));

  UniqueFd scrape = connect_to(server.port());
  ASSERT_TRUE(scrape);
  ASSERT_TRUE(send_all(scrape.get(), get("/metrics")));
  EXPECT_EQ(status_of(read_answer(scrape.get(), 10s)), 200);
  // The page request is still waiting: nothing for it yet, and not closed.
  EXPECT_FALSE(raw_http::readable(page.get(), 0ms));

  hog.reset();  // the room frees
  const std::string answer = read_answer(page.get(), 120s);
  EXPECT_EQ(status_of(answer), 200);
  EXPECT_EQ(raw_http::body_of(answer).size(), big);
}

}  // namespace
}  // namespace smd::metrics
