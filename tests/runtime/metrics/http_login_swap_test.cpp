// A login replaced while a request waits for its bcrypt: the request is
// told to come again at once (503, Retry-After), not left to wait out the
// old verifier, whose verdict went with the old users.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "base/unique_fd.h"
#include "metrics/basic_auth.h"
#include "metrics/http_server.h"
#include "support/raw_http_client.h"
#include "support/temp_folder.h"
#include "support/tls_http_client.h"

namespace smd::metrics {
namespace {

using namespace std::chrono_literals;
using raw_http::status_of;

// Whether a login verifier thread of this process is amid a bcrypt: it has
// spent CPU time on one. Its state alone does not tell: a verifier that has
// just been started, or woken for nothing, runs (R) too on a loaded machine,
// before any request reached it. Only a bcrypt takes 30 ms of its CPU.
bool verifier_busy() {
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "smd-login") continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto end_of_name = line.rfind(')');
    if (end_of_name == std::string::npos) continue;
    // After the name: state, then ten fields, then utime and stime in ticks.
    std::istringstream fields(line.substr(end_of_name + 1));
    std::string field;
    for (int skipped = 0; skipped < 11; ++skipped) fields >> field;
    long user_ticks = 0, system_ticks = 0;
    if (!(fields >> user_ticks >> system_ticks)) continue;
    if ((user_ticks + system_ticks) * 1000 >= 30 * ticks_per_second) return true;
  }
  return false;
}

std::string request(const std::string& user, const std::string& password) {
  return "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
         tls_http::basic(user, password) + "\r\n\r\n";
}

TEST(HttpLoginSwap, ARequestWaitingForTheReplacedLoginIsToldToComeAgainAtOnce) {
  HttpServerOptions options;
  // Far beyond the client's wait below: an answer only at this bound
  // would be the request left to the old verifier.
  options.write_timeout = 120s;
  // Cost 14: a second or more of bcrypt, time to replace the login amid it.
  options.login = std::make_shared<BasicAuth>(
      std::map<std::string, std::string>{{"slow", tls_http::bcrypt("pw", 14)}});
  HttpServer server("127.0.0.1", 0, options);
  server.route(
      "/metrics",
      [](const HttpRequest&) {
        return HttpResponse{200, "text/plain", "smd_up 1\n", {}};
      },
      HttpServer::Room::reserved);
  server.start();

  const UniqueFd waiting = raw_http::connect_to(server.port());
  ASSERT_TRUE(raw_http::send_all(waiting.get(), request("slow", "pw")));
  ASSERT_TRUE(eventually(verifier_busy)) << "the login was never taken to the verifier";
  server.use_web(nullptr, std::make_shared<BasicAuth>(std::map<std::string, std::string>{
                              {"fast", tls_http::bcrypt("pw", 4)}}));

  const std::string answer = raw_http::read_answer(waiting.get(), 30s);
  EXPECT_EQ(status_of(answer), 503) << answer;
  EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer;
  // Asked again, it is judged by the users in force.
  for (const auto& [user, status] : {std::pair{"slow", 401}, {"fast", 200}}) {
    const UniqueFd again = raw_http::connect_to(server.port());
    ASSERT_TRUE(raw_http::send_all(again.get(), request(user, "pw")));
    const std::string judged = raw_http::read_answer(again.get(), 30s);
    EXPECT_EQ(status_of(judged), status) << user << "\n" << judged;
  }
  EXPECT_EQ(server.counts().logins_busy.load(), 1u);
}

}  // namespace
}  // namespace smd::metrics
