// The listener behind --metrics under hostile clients: huge request lines
// and header floods are refused before they are buffered, and scrapes keep
// being answered while slow and idle clients hold connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/metric_registry.h"
#include "base/unique_fd.h"
#include "metrics/http_request.h"
#include "metrics/metrics_server.h"
#include "support/raw_http_client.h"

namespace smd::metrics {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using raw_http::connect_to;
using raw_http::read_answer;
using raw_http::readable;
using raw_http::status_of;

// One GET /metrics on a fresh connection; its status, 0 for no answer in time
// (generous for a loaded machine: a blocked listener never answers at all).
int scrape(int port, std::chrono::milliseconds within = 3000ms) {
  UniqueFd fd = connect_to(port);
  if (!fd) return 0;
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return 0;
  const std::string answer = read_answer(fd.get(), within);
  return answer.find("smd_up 1") == std::string::npos ? 0 : status_of(answer);
}

// Peak resident memory of this process, in kB.
long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

class HttpListener : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.gauge("smd_up", "Always 1", {}).set(1);
    server_ = MetricsServer::start("127.0.0.1:0", registry_);
    port_ = server_->port();
  }

  // Sends `head` and then `filler` over and over, up to `bound` bytes,
  // until the server answers; what it answered and how much was sent.
  struct Flood {
    std::string answer;
    std::size_t sent = 0;
  };
  Flood flood(const std::string& head, const std::string& filler, std::size_t bound) const {
    Flood result;
    UniqueFd fd = connect_to(port_);
    if (!fd) return result;
    std::string chunk = head;
    while (result.sent < bound) {
      pollfd p{fd.get(), POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;
      while (chunk.size() < 64 * 1024) chunk += filler;
      const ssize_t sent =
          ::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno != EAGAIN) break;
      if (sent > 0) {
        result.sent += static_cast<std::size_t>(sent);
        chunk.erase(0, static_cast<std::size_t>(sent));
      }
    }
    result.answer = read_answer(fd.get(), 2000ms);
    return result;
  }

  MetricRegistry registry_;
  std::unique_ptr<MetricsServer> server_;
  int port_ = 0;
};

// A head that never ends, sent as fast as the server takes it: refused
// after a few kilobytes (what was sent beyond them sat in socket buffers),
// with no growth of memory, and the next scrape answered.
struct FloodCase {
  const char* name;
  const char* head;
  const char* filler;
  int status;
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class HttpFlood : public HttpListener, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(HttpFlood, IsRefusedWithinItsBoundNotAtItsEnd) {
  const FloodCase& c = GetParam();
  const long before = peak_rss_kb();
  const Flood got = flood(c.head, c.filler, 256u << 20);
  EXPECT_EQ(status_of(got.answer), c.status) << got.answer.substr(0, 200);
  EXPECT_LT(got.sent, 16u << 20);
  EXPECT_LT(peak_rss_kb() - before, 16 * 1024);
  EXPECT_EQ(scrape(port_), 200);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, HttpFlood,
    ::testing::Values(FloodCase{"request_line", "GET /", "aaaaaaaaaaaaaaaa", 414},
                      FloodCase{"small_headers", "GET /metrics HTTP/1.1\r\n", "X-a: b\r\n", 431},
                      FloodCase{"one_endless_header", "GET /metrics HTTP/1.1\r\nX-a: ", "bbbbbbbb",
                                431}),
    [](const ::testing::TestParamInfo<FloodCase>& test) { return std::string(test.param.name); });

TEST_F(HttpListener, ScrapesAreAnsweredWhileSlowClientsTrickleTheirHeaders) {
  // Each slow client sends a header line every 100 ms and never ends its head.
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(connect_to(port_));
    ASSERT_TRUE(slow.back());
    const std::string start = "GET /metrics HTTP/1.1\r\n";
    ::send(slow.back().get(), start.data(), start.size(), MSG_NOSIGNAL);
  }
  int answered = 0, asked = 0;
  const auto end = Clock::now() + 3s;
  while (Clock::now() < end) {
    for (UniqueFd& fd : slow) ::send(fd.get(), "X-a: b\r\n", 8, MSG_NOSIGNAL | MSG_DONTWAIT);
    ++asked;
    if (scrape(port_) == 200) ++answered;
    // The slow clients' pace, not a wait for anything: slowness is what is tested.
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(answered, asked);
}

TEST_F(HttpListener, ScrapesAreAnsweredWhileHundredsOfIdleConnectionsAreOpen) {
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 400; ++i) {
    idle.push_back(connect_to(port_));
    ASSERT_TRUE(idle.back()) << i;
  }
  int answered = 0;
  for (int i = 0; i < 10; ++i) answered += scrape(port_) == 200 ? 1 : 0;
  EXPECT_EQ(answered, 10);
  // Those that waited longest were closed to make room; the server holds a bounded number.
  int closed = 0;
  for (UniqueFd& fd : idle) {
    char byte;
    if (readable(fd.get(), 0ms) && ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) == 0) ++closed;
  }
  EXPECT_GE(closed, 400 - 256);
}

TEST_F(HttpListener, AClientThatSendsNothingIsCutOffAfterTheRequestTimeout) {
  UniqueFd fd = connect_to(port_);
  ASSERT_TRUE(fd);
  const auto started = Clock::now();
  const std::string answer = read_answer(fd.get(), 15s);
  EXPECT_EQ(answer, "");
  EXPECT_LT(Clock::now() - started, 10s);
}

TEST_F(HttpListener, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  UniqueFd fd = connect_to(port_);
  ASSERT_TRUE(fd);
  const std::string two =
      "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(::send(fd.get(), two.data(), two.size(), MSG_NOSIGNAL), 0);
  std::string both;
  const auto deadline = Clock::now() + 5s;
  while (both.find("HTTP/1.1 404") == std::string::npos && Clock::now() < deadline) {
    both += read_answer(fd.get(), 1000ms);
  }
  EXPECT_EQ(status_of(both), 200) << both;
  EXPECT_LT(both.find("smd_up 1"), both.find("HTTP/1.1 404")) << both;
  const std::string post = "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  ASSERT_GT(::send(fd.get(), post.data(), post.size(), MSG_NOSIGNAL), 0);
  const std::string refused = read_answer(fd.get(), 2000ms);
  EXPECT_EQ(status_of(refused), 405) << refused;
  EXPECT_NE(refused.find("Allow: GET"), std::string::npos) << refused;
}

struct HeadCase {
  const char* name;
  std::string head;
  HttpRequestParser::State state;
  int refusal;
};

void PrintTo(const HeadCase& c, std::ostream* out) { *out << c.name; }

class HttpHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HttpHead, IsTakenOrRefusedAsItShouldBe) {
  const HeadCase& c = GetParam();
  HttpRequestParser parser;
  // Fed in pieces, as a socket delivers it.
  for (std::size_t at = 0;
       at < c.head.size() && parser.state() == HttpRequestParser::State::incomplete; at += 7) {
    parser.feed(c.head.data() + at, std::min<std::size_t>(7, c.head.size() - at));
  }
  EXPECT_EQ(parser.state(), c.state);
  if (c.state == HttpRequestParser::State::refused) {
    EXPECT_EQ(parser.refusal(), c.refusal);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpHead,
    ::testing::Values(
        HeadCase{"plain", "GET /api/v1/samples?ids=7 HTTP/1.1\r\nHost: a\r\n\r\n",
                 HttpRequestParser::State::complete, 0},
        HeadCase{"http10", "GET / HTTP/1.0\r\n\r\n", HttpRequestParser::State::complete, 0},
        HeadCase{"unfinished", "GET / HTTP/1.1\r\nHost: a\r\n",
                 HttpRequestParser::State::incomplete, 0},
        HeadCase{"long_line", "GET /" + std::string(3000, 'a') + " HTTP/1.1\r\n\r\n",
                 HttpRequestParser::State::refused, 414},
        HeadCase{"many_headers",
                 "GET / HTTP/1.1\r\n" +
                     [] {
                       std::string h;
                       for (int i = 0; i < 65; ++i) h += "X: y\r\n";
                       return h;
                     }() +
                     "\r\n",
                 HttpRequestParser::State::refused, 431},
        HeadCase{"big_header", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'b') + "\r\n\r\n",
                 HttpRequestParser::State::refused, 431},
        HeadCase{"body", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
                 HttpRequestParser::State::refused, 413},
        HeadCase{"chunked", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                 HttpRequestParser::State::refused, 413},
        HeadCase{"version", "GET / HTTP/2.0\r\n\r\n", HttpRequestParser::State::refused, 505},
        HeadCase{"garbage", "\x16\x03\x01 x y z\r\n\r\n", HttpRequestParser::State::refused, 400},
        HeadCase{"no_colon", "GET / HTTP/1.1\r\nbroken\r\n\r\n", HttpRequestParser::State::refused,
                 400},
        // Two logins would leave it open which one was checked.
        HeadCase{
            "two_logins",
            "GET / HTTP/1.1\r\nAuthorization: Basic YTpi\r\nauthorization: Basic YzpkZA==\r\n\r\n",
            HttpRequestParser::State::refused, 400}),
    [](const ::testing::TestParamInfo<HeadCase>& test) { return std::string(test.param.name); });

// The login's header is kept as sent: base64 is case-sensitive.
TEST(HttpHeadLogin, KeepsTheAuthorizationHeaderAsSent) {
  HttpRequestParser parser;
  const std::string head = "GET /metrics HTTP/1.1\r\nAUTHORIZATION:  Basic cHJvbTpQYXNz \r\n\r\n";
  ASSERT_EQ(parser.feed(head.data(), head.size()), HttpRequestParser::State::complete);
  EXPECT_EQ(parser.request().authorization, "Basic cHJvbTpQYXNz");
}

}  // namespace
}  // namespace smd::metrics
