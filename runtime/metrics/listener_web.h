#pragma once

#include <map>
#include <memory>
#include <string>

#include "metrics/metrics_namespace.h"

namespace smd::config {
struct WebConfig;
}  // namespace smd::config

// The TLS and login a web config file sets up for the listener, and what
// reading that file again changes of them. Both run on the caller's
// thread (start-up, a reload), never the listener's: they read files and
// load keys.
namespace smd::metrics {

class BasicAuth;
class TlsServerContext;

struct ListenerWeb {
  std::string path;                             // the file, for messages
  std::shared_ptr<const TlsServerContext> tls;  // null: plain HTTP
  std::shared_ptr<BasicAuth> login;             // null: no login asked
  std::map<std::string, std::string> users;     // what `login` checks against
  std::string description;                      // "TLS 1.2 or later, login for 1 user"
};

// ConfigError naming the file and the key, as TlsServerContext::load.
ListenerWeb load_listener_web(const WebConfig& config);

struct ListenerWebChange {
  ListenerWeb next;
  bool tls_changed = false;    // another chain, client CA or setting, or TLS on or off
  bool users_changed = false;  // a user added or removed, a password changed
  bool changed() const { return tls_changed || users_changed; }
};

// `current.path` read and loaded again. What is as it was stays the very
// object in force: the same TLS context (its connections go on), the same
// login with the logins it remembers. Users that changed get a new login,
// remembering none, so a removed user or an old password is refused from
// the first request on. ConfigError as read_web_config and load.
ListenerWebChange reread_listener_web(const ListenerWeb& current);

// "TLS replaced, serving subject CN=gw-1, serial 0x02, valid until ...,
// ..., users changed: 2 users, remembered logins forgotten", for the
// reload's line.
std::string describe(const ListenerWebChange& change);

}  // namespace smd::metrics
