// The listener's web config read again while it serves: what changed is
// told from what did not (the same files rewritten are unchanged, a
// setting or another certificate is a change), a login added or taken
// away applies to the next request with the scrape's listener families
// following it, and a file that does not load is refused with the one in
// force left serving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "base/metric_registry.h"
#include "config/web_config.h"
#include "metrics/metrics_server.h"
#include "support/raw_http_client.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"
#include "support/tls_http_client.h"

namespace smd::metrics {
namespace {

using raw_http::status_of;
using Reread = MetricsServer::WebReread;

// The clients connect to an address and not a host name, so the certificate must carry it as an IP
// entry for a check of the peer's name to pass.
const char* kSan = "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";

// Each test serves from one web.yml and rewrites it in place before a reread. The members depend
// on their order: the folder comes before the certificates made in it, and the authority before
// what it issues. The server is last, so it is destroyed first, before the registry it was started
// with.
class WebReread : public ::testing::Test {
 protected:
  WebReread()
      : certificates_(folder_.path()),
        ca_(certificates_.authority("listener-ca")),
        first_(certificates_.issued(ca_, "first", "first", kSan)),
        second_(certificates_.issued(ca_, "second", "second", kSan)) {
    ::chmod(first_.key.c_str(), 0600);
    ::chmod(second_.key.c_str(), 0600);
    registry_.gauge("smd_up", "Always 1", {}).set(1);
  }

  // Indentation decides where extra lands: lines indented by two spaces continue
  // tls_server_config, while an unindented key such as basic_auth_users opens a section of its
  // own.
  std::string write(const CertificateFiles& served, const std::string& extra = "") const {
    return folder_.write("web.yml", "tls_server_config:\n  cert_file: " + served.cert +
                                        "\n  key_file: " + served.key + "\n" + extra);
  }

  // Port 0 lets the system choose a free one, so clients must ask the server for it.
  void serve(const std::string& path) {
    const WebConfig web = read_web_config(path);
    server_ = MetricsServer::start("127.0.0.1:0", registry_, nullptr, nullptr, &web);
  }

  // Opens a new connection for each call, so the handshake and the login both meet the
  // configuration in force at that moment.
  std::string get(const std::string& authorization = "") const {
    tls_http::Client client(server_->port(), ca_.cert);
    return client.get("/metrics", authorization);
  }

  std::string serial() const { return tls_http::Client(server_->port(), ca_.cert).peer_serial(); }

  TempFolder folder_{"smd-web-reread"};
  TestCertificates certificates_;
  CertificateFiles ca_, first_, second_;
  MetricRegistry registry_;
  std::unique_ptr<MetricsServer> server_;
};

TEST_F(WebReread, TellsAChangeFromTheSameFilesAndRefusesWhatDoesNotLoad) {
  serve(write(first_));
  const std::string first_serial = serial();
  // IfGiven lets in a client that shows no certificate, so the loop's plain clients still get 200
  // with this check on.
  const std::string client_check =
      "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: " + ca_.cert + "\n";
  struct Case {
    const char* what;
    std::function<void()> make;
    Reread outcome;
    // The certificate expected in force after the reread, which for a refused file is not the one
    // the file names.
    const CertificateFiles* served;
  };
  // The order matters, as each case is judged against what the earlier ones left in force. "The
  // certificate before" is a change because second_ with TLS13 still serves after the refused
  // file, although first_ was served at the start.
  const Case cases[] = {
      {"the same file written again", [&] { write(first_); }, Reread::unchanged, &first_},
      {"the least version raised", [&] { write(first_, "  min_version: TLS13\n"); },
       Reread::changed, &first_},
      {"another certificate", [&] { write(second_, "  min_version: TLS13\n"); }, Reread::changed,
       &second_},
      {"a key of another certificate",
       [&] {
         // Written by hand because write() takes certificate and key from the same pair, and this
         // case needs two that do not belong together.
         folder_.write("web.yml", "tls_server_config:\n  cert_file: " + first_.cert +
                                      "\n  key_file: " + second_.key + "\n");
       },
       Reread::refused, &second_},
      {"the certificate before", [&] { write(first_); }, Reread::changed, &first_},
      {"client certificates checked", [&] { write(first_, client_check); }, Reread::changed,
       &first_},
      {"the same client check again", [&] { write(first_, client_check); }, Reread::unchanged,
       &first_},
  };
  for (const Case& c : cases) {
    c.make();
    EXPECT_EQ(server_->reread_web_config(), c.outcome) << c.what;
    tls_http::Client client(server_->port(), ca_.cert);
    ASSERT_TRUE(client.connected()) << c.what;
    // Compares two yes-or-no answers, so it also fails if the first certificate is still served
    // when second_ is expected.
    EXPECT_EQ(client.peer_serial() == first_serial, c.served == &first_) << c.what;
    EXPECT_EQ(status_of(client.get("/metrics")), 200) << c.what;
  }
}

// Login verifier threads of this process: a login has one of its own.
std::size_t verifiers() {
  // Linux lists one directory per thread here, with the thread's name in comm. A thread that ends
  // between the listing and the read is not counted.
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "smd-login") ++count;
  }
  return count;
}

TEST_F(WebReread, ALoginChangedAddedOrTakenAwayAppliesToTheNextRequestAndTheOldOneGoes) {
  // Left open after the user's name: each use appends a password hash and a line end.
  const std::string users = "basic_auth_users:\n  scraper: ";
  serve(write(first_, users + tls_http::bcrypt("s3cret", 4) + "\n"));
  ASSERT_EQ(verifiers(), 1u);
  ASSERT_EQ(status_of(get(tls_http::basic("scraper", "s3cret"))), 200);

  // Another password: the login replaced, and the one from start-up gone
  // with its verifier, not kept beside it.
  write(first_, users + tls_http::bcrypt("n3w", 4) + "\n");
  ASSERT_EQ(server_->reread_web_config(), Reread::changed);
  EXPECT_EQ(status_of(get(tls_http::basic("scraper", "s3cret"))), 401);
  std::string answer = get(tls_http::basic("scraper", "n3w"));
  ASSERT_EQ(status_of(answer), 200) << answer;
  // The one refusal is the old password tried just above. The leading line end ties the match to a
  // sample line, not to a HELP or TYPE line naming the same metric.
  EXPECT_NE(answer.find("\nsmd_listener_logins_refused_total 1\n"), std::string::npos) << answer;
  EXPECT_EQ(verifiers(), 1u);

  // Without the users section no login is asked for: a request with no credentials is served, the
  // refusal counter leaves the scrape and the verifier thread ends.
  write(first_);
  ASSERT_EQ(server_->reread_web_config(), Reread::changed);
  answer = get();
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_EQ(answer.find("smd_listener_logins_refused_total"), std::string::npos) << answer;
  EXPECT_EQ(verifiers(), 0u);

  // Adds a login to a listener that has none at this point, so the request without credentials
  // that was just served must now get 401.
  write(first_, users + tls_http::bcrypt("again", 4) + "\n");
  ASSERT_EQ(server_->reread_web_config(), Reread::changed);
  EXPECT_EQ(status_of(get()), 401);
  EXPECT_EQ(status_of(get(tls_http::basic("scraper", "again"))), 200);
  EXPECT_EQ(verifiers(), 1u);
}

}  // namespace
}  // namespace smd::metrics
