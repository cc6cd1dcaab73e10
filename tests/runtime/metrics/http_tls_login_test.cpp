// The listener behind its web config: TLS on every connection, a client
// certificate when the config asks for one, and a login for every path,
// refused one way whatever was wrong. A client that connects and never
// shakes hands, or logins that cost a bcrypt each, do not keep a scrape
// from being answered.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/metric_registry.h"
#include "base/unique_fd.h"
#include "config/web_config.h"
#include "metrics/basic_auth.h"
#include "metrics/http_server.h"
#include "metrics/metrics_server.h"
#include "metrics/tls_transport.h"
#include "support/raw_http_client.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"
#include "support/tls_http_client.h"

namespace smd::metrics {
namespace {

using namespace std::chrono_literals;
using raw_http::status_of;
using tls_http::basic;
using tls_http::Client;

class TlsLogin : public ::testing::Test {
 protected:
  TlsLogin()
      : certificates_(folder_.path()),
        ca_(certificates_.authority("listener-ca")),
        other_ca_(certificates_.authority("other-ca")),
        listener_(
            certificates_.issued(ca_, "listener", "127.0.0.1",
                                 "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")),
        client_(certificates_.issued(ca_, "client", "scraper", "extendedKeyUsage=clientAuth\n")),
        stranger_(certificates_.issued(other_ca_, "stranger", "scraper",
                                       "extendedKeyUsage=clientAuth\n")) {
    ::chmod(listener_.key.c_str(), 0600);
    registry_.gauge("smd_up", "Always 1", {}).set(1);
  }

  // A web config file with `extra` lines, read as run reads it.
  WebConfig web_config(const std::string& extra) const {
    const std::string text = "tls_server_config:\n  cert_file: " + listener_.cert +
                             "\n  key_file: " + listener_.key + "\n" + extra;
    return read_web_config(folder_.write("web.yml", text));
  }

  void serve(const WebConfig& web) {
    server_ = MetricsServer::start("127.0.0.1:0", registry_, nullptr, nullptr, &web);
  }

  std::string get(const std::string& path, const std::string& authorization = "",
                  const std::optional<CertificateFiles>& identity = std::nullopt) const {
    Client client(server_->port(), ca_.cert, identity);
    return client.get(path, authorization);
  }

  TempFolder folder_{"smd-tls"};
  TestCertificates certificates_;
  CertificateFiles ca_, other_ca_, listener_, client_, stranger_;
  MetricRegistry registry_;
  std::unique_ptr<MetricsServer> server_;
};

TEST_F(TlsLogin, EveryWrongLoginOnEveryPathGetsTheSameAnswerAndTheRightOneIsServed) {
  serve(web_config("basic_auth_users:\n  scraper: " + tls_http::bcrypt("s3cret", 4) +
                   "\n  other: " + tls_http::bcrypt("other-pass", 4) + "\n"));
  EXPECT_EQ(server_->url().rfind("https://127.0.0.1:", 0), 0u) << server_->url();
  const std::vector<std::string> wrong = {
      "",                                      // none
      basic("scraper", "wrong"),               // wrong password
      basic("scraper", "s3cret\n"),            // close, but not it
      basic("nobody", "s3cret"),               // no such user
      basic("other", "s3cret"),                // another user's password
      basic("scraper", ""),                    // empty password
      "Bearer s3cret",                         // another scheme
      "Basic !!notbase64",                     // broken encoding
      "Basic " + std::string("c2NyYXBlcg=="),  // "scraper", no colon
  };
  const std::string first = get("/metrics", wrong.front());
  ASSERT_EQ(status_of(first), 401) << first;
  EXPECT_NE(first.find("\r\nWWW-Authenticate: Basic realm=\"smd-host\""), std::string::npos)
      << first;
  for (const char* path : {"/metrics", "/", "/no-such-page", "/api/v1/status"}) {
    for (const std::string& authorization : wrong) {
      EXPECT_EQ(get(path, authorization), first) << path << " with \"" << authorization << "\"";
    }
  }
  const std::string served = get("/metrics", basic("scraper", "s3cret"));
  EXPECT_EQ(status_of(served), 200) << served;
  EXPECT_NE(served.find("smd_up 1"), std::string::npos) << served;
  // Every refusal counted, one per request.
  const std::string refused =
      "\nsmd_listener_logins_refused_total " + std::to_string(1 + 4 * wrong.size()) + "\n";
  EXPECT_NE(served.find(refused), std::string::npos) << served;
  // Verified once, then known: the same login again, and the other user's.
  EXPECT_EQ(status_of(get("/metrics", basic("scraper", "s3cret"))), 200);
  EXPECT_EQ(status_of(get("/metrics", basic("other", "other-pass"))), 200);
  // Behind the login, the routes are told apart again.
  EXPECT_EQ(status_of(get("/no-such-page", basic("scraper", "s3cret"))), 404);
}

TEST_F(TlsLogin, ClientCertificatesAreCheckedAsTheConfigAsks) {
  struct Case {
    const char* client_auth_type;
    std::optional<CertificateFiles> identity;
    bool served;
  };
  const std::vector<Case> cases = {
      {"RequireAndVerifyClientCert", std::nullopt, false},
      {"RequireAndVerifyClientCert", client_, true},
      {"RequireAndVerifyClientCert", stranger_, false},
      {"VerifyClientCertIfGiven", std::nullopt, true},
      {"VerifyClientCertIfGiven", client_, true},
      {"VerifyClientCertIfGiven", stranger_, false},
      {"NoClientCert", std::nullopt, true},
  };
  for (const Case& c : cases) {
    const std::string type = c.client_auth_type;
    serve(web_config("  client_auth_type: " + type +
                     (type == "NoClientCert" ? "" : "\n  client_ca_file: " + ca_.cert) + "\n"));
    const std::string answer = get("/metrics", "", c.identity);
    const std::string shown = !c.identity ? "none" : c.identity->cert;
    EXPECT_EQ(status_of(answer) == 200, c.served)
        << type << " with client certificate " << shown << ": " << answer;
  }
}

TEST_F(TlsLogin, ACertificateOrKeyThatDoesNotLoadIsRefusedNamingItsFile) {
  WebConfig web = web_config("");
  web.tls->key_file = client_.key;  // another certificate's key
  ::chmod(client_.key.c_str(), 0600);
  try {
    serve(web);
    ADD_FAILURE() << "a key of another certificate was taken";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("tls_server_config.key_file: " + client_.key +
                                         ": not the key of " + listener_.cert),
              std::string::npos)
        << e.what();
  }
  web.tls->key_file = listener_.key;
  web.tls->cert_file = folder_.write("not-a-certificate.pem", "hello\n");
  try {
    serve(web);
    ADD_FAILURE() << "a certificate file without a certificate was taken";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("tls_server_config.cert_file: " + web.tls->cert_file +
                                         ": no PEM certificate"),
              std::string::npos)
        << e.what();
  }
}

// Past its grace, a connection that never shakes hands is the first to go
// when a slot is needed, and at its handshake deadline in any case; plain
// HTTP on the TLS port gets no answer.
TEST_F(TlsLogin, AHandshakeThatNeverComesHoldsNoSlotAndTimesOut) {
  const WebConfig web = web_config("");
  HttpServerOptions options;
  options.tls = TlsServerContext::load(*web.tls, web.path);
  options.max_connections = 2;
  options.request_grace = 50ms;
  options.handshake_timeout = 1500ms;
  HttpServer server("127.0.0.1", 0, options);
  server.route(
      "/metrics",
      [](const HttpRequest&) {
        return HttpResponse{200, "text/plain", "smd_up 1\n", {}};
      },
      HttpServer::Room::reserved);
  server.start();

  std::vector<UniqueFd> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(raw_http::connect_to(server.port()));
  Client scraper(server.port(), ca_.cert);
  ASSERT_TRUE(scraper.connected()) << "a silent client kept the TLS scrape from its handshake";
  EXPECT_EQ(status_of(scraper.get("/metrics")), 200);

  const UniqueFd plain = raw_http::connect_to(server.port());
  ASSERT_TRUE(raw_http::send_all(plain.get(), raw_http::get("/metrics")));
  EXPECT_EQ(raw_http::read_answer(plain.get(), 20s), "") << "plain HTTP was answered";

  // The last silent one, given no reason to be closed sooner, is closed at
  // its deadline: the server hangs up (recv gives 0).
  const UniqueFd late = raw_http::connect_to(server.port());
  ASSERT_TRUE(raw_http::readable(late.get(), 20s));
  char byte = 0;
  EXPECT_EQ(::recv(late.get(), &byte, 1, 0), 0);
  // Two silent, the plain one and the late one: none got through.
  EXPECT_TRUE(eventually([&] { return server.counts().tls_handshakes_failed.load() == 4; }))
      << server.counts().tls_handshakes_failed.load();
}

// A bcrypt at cost 12 takes a quarter of a second or more; three wrong
// logins in the verifier's queue keep it busy for longer than a scrape
// whose login is known takes to be answered.
TEST_F(TlsLogin, ALoginAlreadyVerifiedIsAnsweredWhileBcryptsAreQueued) {
  serve(web_config("basic_auth_users:\n  scraper: " + tls_http::bcrypt("s3cret", 12) + "\n"));
  ASSERT_EQ(status_of(get("/metrics", basic("scraper", "s3cret"))), 200);

  std::vector<std::unique_ptr<Client>> wrong;
  for (int i = 0; i < 3; ++i) {
    wrong.push_back(std::make_unique<Client>(server_->port(), ca_.cert));
    ASSERT_TRUE(wrong.back()->send(
        Client::request("/metrics", basic("scraper", "guess-" + std::to_string(i)))));
  }
  EXPECT_EQ(status_of(get("/metrics", basic("scraper", "s3cret"))), 200);
  EXPECT_FALSE(wrong.back()->answer_waiting())
      << "the last wrong login was settled before a known one was answered";
  // The first is refused by its bcrypt. Those queued behind it are too,
  // unless a loaded machine keeps their verdict past the listener's
  // 5 s bound, which answers 503 instead: refused either way.
  EXPECT_EQ(status_of(wrong.front()->answer()), 401);
  for (std::size_t i = 1; i < wrong.size(); ++i) {
    const int status = status_of(wrong[i]->answer());
    EXPECT_TRUE(status == 401 || status == 503) << status;
  }
}

// With the verifier's queue full, a new login is told to come again, not
// queued without bound; the ones queued are still settled.
TEST_F(TlsLogin, LoginsBeyondTheVerifiersQueueAreToldBusy) {
  const WebConfig web =
      web_config("basic_auth_users:\n  scraper: " + tls_http::bcrypt("s3cret", 13) + "\n");
  HttpServerOptions options;
  options.tls = TlsServerContext::load(*web.tls, web.path);
  options.login = std::make_shared<BasicAuth>(web.basic_auth_users, BasicAuth::Limits{1, 4});
  HttpServer server("127.0.0.1", 0, options);
  server.route("/metrics", [](const HttpRequest&) {
    return HttpResponse{200, "text/plain", "smd_up 1\n", {}};
  });
  server.start();
  // Handshakes first, then five logins back to back: one in the verifier,
  // one queued, and for none of the others to be told busy the listener
  // would have to wait out three bcrypts of half a second between them.
  constexpr std::size_t kLogins = 5;
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < kLogins; ++i) {
    clients.push_back(std::make_unique<Client>(server.port(), ca_.cert));
    ASSERT_TRUE(clients.back()->connected());
  }
  for (std::size_t i = 0; i < kLogins; ++i) {
    ASSERT_TRUE(clients[i]->send(
        Client::request("/metrics", basic("scraper", "guess-" + std::to_string(i)))));
  }
  std::vector<int> statuses;
  for (auto& client : clients) statuses.push_back(status_of(client->answer()));
  EXPECT_EQ(statuses.front(), 401) << "the first login was not verified";
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), 503), statuses.end());
  for (const int status : statuses) EXPECT_TRUE(status == 401 || status == 503) << status;
  const auto busy = static_cast<std::uint64_t>(std::count(statuses.begin(), statuses.end(), 503));
  EXPECT_EQ(server.counts().logins_busy.load(), busy);
  EXPECT_EQ(server.counts().logins_refused.load(), kLogins - busy);
}

}  // namespace
}  // namespace smd::metrics
