// The listener's web config as read_web_config reads it: the keys it knows,
// each refusal naming the file and the key's path, the key file held to the
// broker's password files' rule, and only bcrypt hashes taken.
#include "config/web_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"
#include "support/tls_http_client.h"

namespace smd::config {
namespace {

// An environment variable set for the life of the object and put back
// after, as it was (or unset), however the test leaves the scope: the tests
// of this binary may share one process.
class ScopedVariable {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned.
  // `name` is kept as a pointer, so it must outlive the object, as a literal does.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, perhaps after a later change to it.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  // Empty when the variable was not set, which differs from set to an empty string: the first is
  // unset again, the second put back.
  std::optional<std::string> saved_;
};

class WebConfigFile : public ::testing::Test {
 protected:
  // Cost 4 is the lowest bcrypt allows and keeps the hashing quick. The key is set to 0600 so that
  // only the test that loosens it meets the permission refusal.
  WebConfigFile()
      : certificates_(folder_.path()),
        ca_(certificates_.authority("web-ca")),
        listener_(
            certificates_.issued(ca_, "listener", "127.0.0.1", "subjectAltName=IP:127.0.0.1\n")),
        hash_(tls_http::bcrypt("s3cret", 4)) {
    ::chmod(listener_.key.c_str(), 0600);
  }

  // `text` with CERT, KEY, CA and HASH in place of the test's files.
  std::string write(std::string text) const {
    // HASH comes last because a hash is random text that could spell CA or KEY, and a later pass
    // would then replace part of it. The match is case-sensitive, so cert_file and
    // RequireAndVerifyClientCert are left alone.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"CERT", listener_.cert}, {"KEY", listener_.key}, {"CA", ca_.cert}, {"HASH", hash_}};
    for (const auto& [name, value] : names) {
      // The search resumes after the inserted value. Starting again inside it would never end if a
      // value held its own placeholder.
      for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
        text.replace(at, name.size(), value);
        at += value.size();
      }
    }
    return folder_.write("web.yml", text);
  }

  // The message read_web_config refuses `text` with, or "(accepted)", which holds none of the
  // expected fragments, so a wrongly accepted case fails in the caller's own check.
  std::string refusal(const std::string& text) const {
    const std::string path = write(text);
    try {
      read_web_config(path);
    } catch (const ConfigError& e) {
      return e.what();
    }
    return "(accepted)";
  }

  // Members are built in the order declared here, and each needs those before it: the certificates
  // go into the folder, and the listener's is issued by ca_. Reordering them would use a member
  // before it exists.
  TempFolder folder_{"smd-web-config"};
  TestCertificates certificates_;
  CertificateFiles ca_, listener_;
  std::string hash_;
};

// Ends in a newline with the tls_server_config map still open: an appended line indented by two
// spaces adds a key to that map, an unindented one starts a new top-level key.
const char* const kTls = "tls_server_config:\n  cert_file: CERT\n  key_file: KEY\n";

TEST_F(WebConfigFile, ReadsTheKeysItKnows) {
  // Sets each key away from its default, so a key that was read but ignored would show. The quoted
  // 'second user' checks that a name may hold a space.
  const WebConfig web = read_web_config(
      write(std::string(kTls) +
            "  client_ca_file: CA\n  client_auth_type: RequireAndVerifyClientCert\n"
            "  min_version: TLS13\nbasic_auth_users:\n  scraper: HASH\n  'second user': HASH\n"));
  ASSERT_TRUE(web.tls);
  EXPECT_EQ(web.tls->cert_file, listener_.cert);
  EXPECT_EQ(web.tls->key_file, listener_.key);
  EXPECT_EQ(web.tls->client_ca_file, ca_.cert);
  EXPECT_EQ(web.tls->client_auth, ClientAuth::require_and_verify);
  EXPECT_EQ(web.tls->min_version, TlsVersion::tls13);
  EXPECT_EQ(web.basic_auth_users.size(), 2u);
  EXPECT_EQ(web.basic_auth_users.at("scraper"), hash_);
  // The summary gives the count of users, here 2, not their names or hashes.
  EXPECT_EQ(describe(web), "TLS 1.3, client certificates required, login for 2 users");
  // The defaults: TLS 1.2 or later, no client certificate.
  const WebConfig plain = read_web_config(write(kTls));
  EXPECT_EQ(plain.tls->min_version, TlsVersion::tls12);
  EXPECT_EQ(plain.tls->client_auth, ClientAuth::none);
  EXPECT_TRUE(plain.basic_auth_users.empty());
}

TEST_F(WebConfigFile, RefusesWhatItCannotServeSafelyByTheKeysPath) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string tls = kTls;
  // Most cases start from the valid `tls` and add one fault. The cost case is "$2b$15$" plus 53
  // letters, 60 characters as in a real bcrypt hash, so only the cost of 15 is wrong. "$1$" is
  // another crypt scheme, refused although it is a hash.
  const std::vector<Case> cases = {
      {"", "empty"},
      {"- a list\n", "expected a map"},
      {"tls_server_config: [unclosed\n", "not YAML: line "},
      {tls + "http_server_config:\n  http2: false\n", "http_server_config: not a key"},
      {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
       "tls_server_config.cipher_suites: not a key"},
      {tls + "  cert_file: CERT\n", "tls_server_config.cert_file: given twice"},
      {"tls_server_config:\n  key_file: KEY\n", "tls_server_config.cert_file: missing"},
      {"tls_server_config:\n  cert_file: CERT\n", "tls_server_config.key_file: missing"},
      {"tls_server_config:\n  cert_file: /nonexistent/cert.pem\n  key_file: KEY\n",
       "tls_server_config.cert_file: /nonexistent/cert.pem: No such file"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "tls_server_config.client_ca_file: missing"},
      {tls + "  client_ca_file: CA\n", "tls_server_config.client_auth_type: not given"},
      {tls + "  client_auth_type: RequireAnyClientCert\n  client_ca_file: CA\n",
       "without checking who signed it"},
      {tls + "  client_auth_type: Sometimes\n", "\"Sometimes\": expected NoClientCert"},
      {tls + "  min_version: TLS11\n", "tls_server_config.min_version: TLS11 is not offered"},
      {tls + "  min_version: [TLS12]\n", "tls_server_config.min_version: expected a non-empty"},
      {tls + "basic_auth_users:\n  scraper: s3cret\n", "basic_auth_users.scraper: not a bcrypt"},
      {tls + "basic_auth_users:\n  scraper: $1$abcdefgh$0123456789abcdefghijkl\n",
       "basic_auth_users.scraper: not a bcrypt"},
      {tls + "basic_auth_users:\n  'a:b': HASH\n", "may not hold \":\""},
      {tls + "basic_auth_users:\n  scraper: " + "$2b$15$" + std::string(53, 'a') + "\n",
       "basic_auth_users.scraper: bcrypt cost 15 is above 14"},
      {tls + "basic_auth_users: {}\n", "basic_auth_users: no users"},
      {tls + "basic_auth_users:\n  scraper: HASH\n  scraper: HASH\n", "given twice"},
      {"basic_auth_users:\n  scraper: HASH\n", "in the clear"},
      {"tls_server_config:\n  cert_file: CERT\n  key_file: credential:../key\n",
       "tls_server_config.key_file: \"credential:../key\""},
  };
  for (const Case& c : cases) {
    const std::string message = refusal(c.text);
    EXPECT_NE(message.find(c.expected), std::string::npos)
        << "expected \"" << c.expected << "\" for:\n"
        << c.text << "in: " << message;
    // Whatever the fault, the message names the file too.
    EXPECT_NE(message.find(folder_.file("web.yml")), std::string::npos) << message;
    EXPECT_EQ(message.find("s3cret\n"), std::string::npos) << message;
  }
}

TEST_F(WebConfigFile, TheKeyFileIsHeldToThePasswordFilesRule) {
  ::chmod(listener_.key.c_str(), 0644);
  // kTls as it stands is accepted elsewhere in this fixture; the 0644 mode set above is the one
  // thing that makes it refused.
  const std::string message = refusal(kTls);
  EXPECT_NE(message.find("tls_server_config.key_file: " + listener_.key +
                         ": every user on this machine may read"),
            std::string::npos)
      << message;
  // Those words stand in a PEM key's header, so finding them would mean the key's text had leaked
  // into the message.
  EXPECT_EQ(message.find("PRIVATE KEY"), std::string::npos) << message;
  // A systemd credential: the file of that name in $CREDENTIALS_DIRECTORY.
  ::chmod(listener_.key.c_str(), 0600);
  // Points at the fixture's folder, where the listener's key already lies under the name
  // listener.key. The old value comes back when the test ends, even if an assertion fails.
  const ScopedVariable credentials("CREDENTIALS_DIRECTORY", folder_.path());
  const WebConfig web = read_web_config(
      write("tls_server_config:\n  cert_file: CERT\n  key_file: credential:listener.key\n"));
  // "credential:listener.key" comes back as a full path in that folder, so later code can open it
  // like any other key_file.
  EXPECT_EQ(web.tls->key_file, listener_.key);
}

}  // namespace
}  // namespace smd::config
