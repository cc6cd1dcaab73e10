#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/annotated_mutex.h"
#include "base/unique_fd.h"
#include "metrics/metrics_namespace.h"

// HTTP basic auth against bcrypt hashes, for the listener. A bcrypt takes
// tens of milliseconds by design, so it never runs on the listener's
// thread: a verifier thread of its own works through a bounded queue, and
// a user and password that verified are remembered (a keyed SHA-256 of
// them, never the password), so a scraper that logs in every 15 s costs
// one bcrypt per run, not one per scrape. A flood of wrong passwords fills
// the queue and is told 503; it does not slow a scrape whose login is
// already known.
//
// Threads: check() and take_settled() on the listener's thread; the
// verifier's own thread does the bcrypts.
namespace smd::metrics {

class BasicAuth {
 public:
  // Who asked: a keyed digest of "user:password", the same for every
  // request with the same credentials.
  using Key = std::array<unsigned char, 32>;
  enum class Verdict { granted, refused, pending, busy };

  struct Limits {
    // Distinct credentials waiting for a bcrypt; beyond them, 503.
    std::size_t queued = 16;
    // Credentials remembered as verified; the oldest goes first.
    std::size_t remembered = 256;
  };

  // `users`: user -> bcrypt hash, checked already (read_web_config).
  explicit BasicAuth(std::map<std::string, std::string> users, Limits limits = Limits{16, 256});
  ~BasicAuth();  // lets the verifier finish its bcrypt, then stops it
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  // The Authorization header's value as sent ("" when none). Granted or
  // refused at once when that is known (no or broken credentials, ones
  // verified before); pending: queued for the verifier, `key` says which,
  // and wake_fd() turns readable once it is settled.
  Verdict check(const std::string& authorization, Key& key);

  int wake_fd() const { return wake_.get(); }
  // Credentials settled since the last call, with whether they verified;
  // empties wake_fd().
  std::vector<std::pair<Key, bool>> take_settled();

 private:
  struct Job {
    Key key;
    std::string user;
    std::string password;
  };
  void verify_all();
  bool verified(const std::string& user, const std::string& password) const;
  void remember(const Key& key) REQUIRES(mutex_);

  const std::map<std::string, std::string> users_;
  const Limits limits_;
  Key digest_key_{};
  UniqueFd wake_;
  Mutex mutex_;
  std::condition_variable work_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::deque<Job> queue_ GUARDED_BY(mutex_);
  std::set<Key> in_flight_ GUARDED_BY(mutex_);  // queued or being verified
  std::set<Key> remembered_ GUARDED_BY(mutex_);
  std::deque<Key> remembered_order_ GUARDED_BY(mutex_);
  std::vector<std::pair<Key, bool>> settled_ GUARDED_BY(mutex_);
  std::thread verifier_;
};

}  // namespace smd::metrics
