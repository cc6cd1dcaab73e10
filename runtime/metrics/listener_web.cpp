/*
 * Turns a web config into the TLS context and login the listener serves with, and works out on a
 * reload which of the two really changed. Reading again builds a complete candidate first and puts
 * the current objects back where nothing differs, so a failed load throws with `current`
 * untouched. The caller then hands the result to the server and can have it put into words for the
 * log.
 */
#include "metrics/listener_web.h"

#include "config/web_config.h"
#include "metrics/basic_auth.h"
#include "metrics/tls_transport.h"

namespace smd::metrics {

ListenerWeb load_listener_web(const WebConfig& config) {
  ListenerWeb web;
  web.path = config.path;
  if (config.tls) web.tls = TlsServerContext::load(*config.tls, config.path);
  if (!config.basic_auth_users.empty()) {
    web.login = std::make_shared<BasicAuth>(config.basic_auth_users);
  }
  web.users = config.basic_auth_users;
  web.description = describe(config);
  return web;
}

ListenerWebChange reread_listener_web(const ListenerWeb& current) {
  const WebConfig config = read_web_config(current.path);
  ListenerWebChange change;
  ListenerWeb& next = change.next;
  next.path = current.path;
  next.description = describe(config);
  // Loaded whatever the fingerprint will say: a key that no longer matches
  // its certificate is refused here, not at the next handshake.
  if (config.tls) next.tls = TlsServerContext::load(*config.tls, config.path);
  // A freshly loaded context is a new object even when the file is the same, so equal fingerprints
  // put the old one back. The pointer comparison below then tells the truth, also when TLS went on
  // or off.
  if (next.tls && current.tls && next.tls->fingerprint() == current.tls->fingerprint()) {
    next.tls = current.tls;
  }
  change.tls_changed = next.tls != current.tls;
  next.users = config.basic_auth_users;
  change.users_changed = next.users != current.users;
  // When the last user was removed neither branch runs, and the login stays null: none asked.
  if (!change.users_changed) {
    next.login = current.login;
  } else if (!next.users.empty()) {
    next.login = std::make_shared<BasicAuth>(next.users);
  }
  return change;
}

std::string describe(const ListenerWebChange& change) {
  std::string text;
  if (!change.tls_changed) {
    text = "TLS unchanged";
  } else if (change.next.tls) {
    text = "TLS replaced, serving " + change.next.tls->certificate() +
           ", connections open before finish their next answer and close";
  } else {
    text = "TLS now off, connections open before finish their next answer and close";
  }
  if (!change.users_changed) return text + ", users unchanged";
  const std::size_t n = change.next.users.size();
  if (n == 0) return text + ", users changed: no login asked any more";
  return text + ", users changed: " + std::to_string(n) + (n == 1 ? " user" : " users") +
         ", remembered logins forgotten";
}

}  // namespace smd::metrics
