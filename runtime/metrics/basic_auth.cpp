#include "metrics/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "base/errors.h"
#include "base/secret_wipe.h"

namespace smd::metrics {

namespace {

struct Credentials {
  std::string user;
  std::string password;
};

// "Basic dXNlcjpwYXNz" (RFC 7617): the user and password, or nothing for
// any other scheme or a broken encoding.
std::optional<Credentials> credentials_of(const std::string& authorization) {
  constexpr std::size_t kScheme = 6;  // "Basic "
  if (authorization.size() <= kScheme || authorization[kScheme - 1] != ' ') return std::nullopt;
  std::string scheme = authorization.substr(0, kScheme - 1);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "basic") return std::nullopt;
  const auto start = authorization.find_first_not_of(' ', kScheme);
  if (start == std::string::npos) return std::nullopt;
  const std::string encoded = authorization.substr(start);
  if (encoded.size() % 4 != 0) return std::nullopt;
  std::string decoded(encoded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(encoded.data()),
                                static_cast<int>(encoded.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding's bytes as zeros.
  std::size_t size = static_cast<std::size_t>(n);
  if (encoded.back() == '=') --size;
  if (encoded[encoded.size() - 2] == '=') --size;
  decoded.resize(size);
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) {
    explicit_bzero(decoded.data(), decoded.size());
    return std::nullopt;
  }
  Credentials given{decoded.substr(0, colon), decoded.substr(colon + 1)};
  explicit_bzero(decoded.data(), decoded.size());
  return given;
}

}  // namespace

BasicAuth::BasicAuth(std::map<std::string, std::string> users, Limits limits)
    : users_(std::move(users)), limits_(limits), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (users_.empty()) throw ConfigError("basic auth without users");
  if (!wake_) throw TransportError(std::string("cannot make an eventfd: ") + std::strerror(errno));
  // A key of this process's own: the digests it keeps say nothing about a
  // password to whoever reads the memory or guesses at them offline.
  if (RAND_bytes(digest_key_.data(), static_cast<int>(digest_key_.size())) != 1) {
    throw TransportError("cannot draw a random key for the login cache (OpenSSL's RAND_bytes)");
  }
  verifier_ = std::thread([this] { verify_all(); });
  // Named, so `top -H` tells the bcrypts' CPU from the rest of the host's.
  ::pthread_setname_np(verifier_.native_handle(), "smd-login");
}

BasicAuth::~BasicAuth() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  verifier_.join();
  for (Job& job : queue_) explicit_bzero(job.password.data(), job.password.size());
  OPENSSL_cleanse(digest_key_.data(), digest_key_.size());
}

BasicAuth::Verdict BasicAuth::check(const std::string& authorization, Key& key) {
  std::optional<Credentials> given = credentials_of(authorization);
  if (!given) return Verdict::refused;
  const SecretWipe wipe(given->password);
  // The user's name and the password, a zero byte between: no other pair
  // gives the same text.
  std::string both = given->user;
  both += '\0';
  both += given->password;
  unsigned int length = 0;
  HMAC(EVP_sha256(), digest_key_.data(), static_cast<int>(digest_key_.size()),
       reinterpret_cast<const unsigned char*>(both.data()), both.size(), key.data(), &length);
  explicit_bzero(both.data(), both.size());
  MutexLock lock(mutex_);
  if (remembered_.count(key) != 0) return Verdict::granted;
  if (in_flight_.count(key) != 0) return Verdict::pending;
  if (queue_.size() >= limits_.queued) return Verdict::busy;
  in_flight_.insert(key);
  queue_.push_back(Job{key, given->user, given->password});
  work_.notify_one();
  return Verdict::pending;
}

std::vector<std::pair<BasicAuth::Key, bool>> BasicAuth::take_settled() {
  std::uint64_t count = 0;
  while (::read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
  MutexLock lock(mutex_);
  std::vector<std::pair<Key, bool>> settled;
  settled.swap(settled_);
  return settled;
}

void BasicAuth::verify_all() {
  MutexLock lock(mutex_);
  while (true) {
    lock.wait(work_, [this]() REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    const bool ok = verified(job.user, job.password);
    explicit_bzero(job.password.data(), job.password.size());
    lock.lock();
    in_flight_.erase(job.key);
    if (ok) remember(job.key);
    settled_.emplace_back(job.key, ok);
    const std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

// The bcrypt, compared in constant time. A user that is not configured
// costs a bcrypt all the same (against a configured user's hash), so the
// time of an answer does not tell which names exist.
bool BasicAuth::verified(const std::string& user, const std::string& password) const {
  const auto found = users_.find(user);
  const std::string& hash = found != users_.end() ? found->second : users_.begin()->second;
  auto data = std::make_unique<crypt_data>();
  const char* computed = ::crypt_r(password.c_str(), hash.c_str(), data.get());
  // crypt_r stops at a NUL: a password that holds one is not the one hashed.
  const bool whole = password.find('\0') == std::string::npos;
  const bool same = computed != nullptr && std::strlen(computed) == hash.size() &&
                    CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0;
  explicit_bzero(data.get(), sizeof(crypt_data));
  return found != users_.end() && whole && same;
}

void BasicAuth::remember(const Key& key) {
  if (!remembered_.insert(key).second) return;
  remembered_order_.push_back(key);
  if (remembered_order_.size() > limits_.remembered) {
    remembered_.erase(remembered_order_.front());
    remembered_order_.pop_front();
  }
}

}  // namespace smd::metrics
