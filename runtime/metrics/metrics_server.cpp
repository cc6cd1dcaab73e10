/*
 * Builds the metrics listener: the address is parsed, the web config loaded, the socket bound and
 * the routes registered before the server is started. The handlers made here keep references to
 * the registry and status source and ask them for text on every request. A samples query is
 * checked in full before the source sees it. A reload compares the web config file with what is in
 * force, hands a change to the running server and then updates the copy kept here. url() reads
 * that copy without a lock, so it must not run beside a reload.
 */
#include "metrics/metrics_server.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/host_port.h"
#include "base/log.h"
#include "base/metric_registry.h"
#include "config/web_config.h"
#include "metrics/basic_auth.h"
#include "metrics/history_routes.h"
#include "metrics/http_server.h"
#include "metrics/listener_web.h"
#include "metrics/status_source.h"
#include "metrics/tls_transport.h"
#include "metrics/web_assets.h"

namespace smd::metrics {

namespace {

struct Endpoint {
  std::string host;
  int port = 0;
};

Endpoint parse_address(const std::string& address) {
  const std::string usage = "--metrics " + address +
                            ": expected HOST:PORT (e.g. 127.0.0.1:9520, [::1]:9520) with a port "
                            "of 0..65535";
  const std::optional<HostPort> given = split_host_port(address);
  if (!given || !given->has_colon) throw TransportError(usage);
  // An empty host, as in ":9520", is refused rather than taken for every interface: the user has
  // to choose how widely the port is reachable.
  if (given->host.empty()) {
    const std::string port = std::to_string(given->port);
    throw TransportError("--metrics " + address +
                         ": no address before the port; use 127.0.0.1:" + port +
                         " for this machine only, or 0.0.0.0:" + port + " for every interface");
  }
  return {given->host, given->port};
}

// Everything the page needs comes from this listener; nothing inline runs.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void add_page_headers(HttpResponse& response, const char* cache) {
  response.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
  response.headers.emplace_back("Cache-Control", cache);
}

HttpResponse json_response(std::string body) {
  HttpResponse response;
  response.content_type = "application/json";
  response.body = std::move(body);
  add_page_headers(response, "no-store");
  return response;
}

HttpResponse bad_query(const std::string& why) {
  HttpResponse response;
  response.status = 400;
  response.body = why + "\n";
  return response;
}

// %XX escapes undone (clients may send the commas as %2C); nullopt for a
// broken escape.
std::optional<std::string> percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text, which also keeps stoi from throwing. In "7%2C8" the
    // escape starts at 1, and 1 + 2 is less than 5, so "2C" becomes a comma and the loop goes on
    // at the 8; "7%2" is refused.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// Devices one /api/v1/samples answer may hold: the page asks for the 60 it
// shows. So an answer is at most this many whole windows, whatever is asked.
constexpr std::size_t kMaxSampleIds = 100;

// "ids=7,8,9&since=1766073658000": the devices, each once in the order first
// listed, and the time after which their samples are wanted. False for
// anything else; a text saying what is wrong in `why`.
bool parse_samples_query(const std::string& query, std::vector<std::uint32_t>& ids,
                         std::int64_t& since, std::string& why) {
  // Set first, so that every plain `return false` below leaves the usage as the reason; only the
  // limit on ids replaces it.
  why = "expected ?ids=ID,ID,...[&since=MILLISECONDS]";
  std::size_t at = 0;
  bool have_ids = false;
  // `<=` lets the piece after a last '&' be looked at too: "ids=7&" has an empty second pair,
  // which lacks '=' and is refused, as is an empty query. For "ids=7", `at` becomes 6, past the
  // size of 5, and the loop ends.
  while (at <= query.size()) {
    const auto end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    at = end + 1;
    const auto equals = pair.find('=');
    if (equals == std::string::npos) return false;
    const std::string name = pair.substr(0, equals);
    const std::optional<std::string> decoded = percent_decoded(pair.substr(equals + 1));
    if (!decoded) return false;
    const std::string& value = *decoded;
    // Checked after decoding, so an escaped character gets no further than a plain one. With
    // digits and commas alone left, the number parsers below never meet a sign, a space or a
    // letter.
    if (value.empty() || value.size() > 12000 ||
        value.find_first_not_of(name == "ids" ? "0123456789," : "0123456789") !=
            std::string::npos) {
      return false;
    }
    if (name == "since") {
      // Fifteen digits always fit in 64 bits, so strtoll cannot overflow. When `since` is given
      // twice, the last one counts.
      if (value.size() > 15) return false;
      since = std::strtoll(value.c_str(), nullptr, 10);
    } else if (name == "ids") {
      have_ids = true;
      std::size_t from = 0;
      // As with the pairs, `<=` makes a trailing comma yield an empty id, so "7,8," is refused
      // just like "7,,8".
      while (from <= value.size()) {
        const auto comma = std::min(value.find(',', from), value.size());
        const std::string id = value.substr(from, comma - from);
        from = comma + 1;
        // At most ten digits, 9999999999, fit in unsigned long long; the comparison with
        // UINT32_MAX then catches what is too large, such as 4294967296.
        if (id.empty() || id.size() > 10) return false;
        const unsigned long long number = std::strtoull(id.c_str(), nullptr, 10);
        if (number > UINT32_MAX) return false;
        // A set: an id listed again would repeat its whole window.
        const auto data_id = static_cast<std::uint32_t>(number);
        // Looked up before the limit is tested, so repeats do not count towards it: 100 different
        // ids followed by one of them again still pass. The search is linear, over at most
        // kMaxSampleIds entries.
        if (std::find(ids.begin(), ids.end(), data_id) != ids.end()) continue;
        if (ids.size() == kMaxSampleIds) {
          why = "at most " + std::to_string(kMaxSampleIds) + " ids per request: ask in parts";
          return false;
        }
        ids.push_back(data_id);
      }
    } else {
      return false;
    }
  }
  // `since` alone is well formed but names no device, so it is refused with the usage.
  return have_ids;
}

// What the web config turned away, beside the registry's own families (whose
// names never start with smd_listener_).
std::string listener_metrics(const HttpServerCounts& counts, bool tls, bool login) {
  MetricText text;
  const auto value = [](const std::atomic<std::uint64_t>& count) {
    return static_cast<double>(count.load(std::memory_order_relaxed));
  };
  // A family is left out while its feature is off, rather than shown as zero.
  if (tls) {
    text.counter("smd_listener_tls_handshakes_failed_total",
                 "Connections closed before their TLS handshake ended (no TLS, a client "
                 "certificate refused, timed out)",
                 {}, value(counts.tls_handshakes_failed));
  }
  if (login) {
    text.counter("smd_listener_logins_refused_total",
                 "Requests answered 401: no credentials, or ones that did not verify", {},
                 value(counts.logins_refused));
    text.counter("smd_listener_logins_busy_total",
                 "Requests answered 503 because their login waited for the verifier", {},
                 value(counts.logins_busy));
  }
  return text.text();
}

void add_status_routes(HttpServer& server, const StatusSource& status) {
  for (std::size_t i = 0; i < kWebAssetCount; ++i) {
    const WebAsset& asset = kWebAssets[i];
    const std::string path = std::string(asset.path) == "/index.html" ? "/" : asset.path;
    // Captures the element of kWebAssets that `asset` refers to, not the loop's variable, so the
    // handler stays valid after the loop has ended.
    server.route(path, [&asset](const HttpRequest&) {
      HttpResponse response;
      response.content_type = asset.content_type;
      // The size is passed along, so an asset holding zero bytes is sent whole.
      response.body.assign(reinterpret_cast<const char*>(asset.data), asset.size);
      // "no-cache" lets a browser keep the asset but makes it ask again before using it; the JSON
      // answers say "no-store" and are not kept at all.
      add_page_headers(response, "no-cache");
      return response;
    });
  }
  server.route("/api/v1/status",
               [&status](const HttpRequest&) { return json_response(status.status_json()); });
  server.route("/api/v1/samples", [&status](const HttpRequest& request) {
    std::vector<std::uint32_t> ids;
    std::int64_t since = 0;
    std::string why;
    if (!parse_samples_query(request.query, ids, since, why)) return bad_query(why);
    return json_response(status.samples_json(ids, since));
  });
}

}  // namespace

struct MetricsServer::Impl {
  std::unique_ptr<HttpServer> server;
  std::string host;
  // What the listener serves with; kept here too, so what a reload
  // replaces is freed on the reloading thread. Empty without a web config.
  std::optional<ListenerWeb> web;
};

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<MetricsServer> MetricsServer::start(const std::string& address,
                                                    const MetricRegistry& registry,
                                                    const StatusSource* status,
                                                    const HistorySource* history,
                                                    const WebConfig* web) {
  const Endpoint endpoint = parse_address(address);
  auto impl = std::make_unique<Impl>();
  impl->host = endpoint.host;
  HttpServerOptions options;
  if (web != nullptr) {
    // Loaded before the socket is bound, so a certificate that does not load fails without the
    // port having been opened. It stands outside the try below, so its error reaches the caller
    // unwrapped.
    impl->web = load_listener_web(*web);
    options.tls = impl->web->tls;
    options.login = impl->web->login;
  }
  try {
    impl->server = std::make_unique<HttpServer>(endpoint.host, endpoint.port, options);
  } catch (const TransportError& e) {
    throw TransportError("--metrics " + address + ": " + e.what());
  }
  // A plain pointer to the heap object: moving `impl` into the MetricsServer does not move the
  // HttpServer, so the handler's pointer stays good.
  const HttpServer* server = impl->server.get();
  impl->server->route(
      "/metrics",
      [&registry, server](const HttpRequest&) {
        HttpResponse response;
        response.content_type = "text/plain; version=0.0.4; charset=utf-8";
        // Asked at each scrape rather than fixed at start, so the counters shown follow a reload
        // that turns TLS or the login on or off.
        const HttpServer::WebInUse in_use = server->web_in_use();
        response.body =
            registry.render() + listener_metrics(server->counts(), in_use.tls, in_use.login);
        return response;
      },
      HttpServer::Room::reserved);
  if (status != nullptr) add_status_routes(*impl->server, *status);
  if (history != nullptr) add_history_routes(*impl->server, *history);
  // Must come last: routes may only be added before start().
  impl->server->start();
  // The constructor is private, out of reach of make_unique.
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

// Defined here, where Impl is complete, as destroying a unique_ptr to it requires.
MetricsServer::~MetricsServer() = default;

int MetricsServer::port() const { return impl_->server->port(); }

std::string MetricsServer::url() const {
  // A colon in the host marks an IPv6 address, which a URL needs in brackets: "::1" with port 9520
  // gives "[::1]:9520". The port is the server's own, so a requested 0 shows as the one it got.
  const bool v6 = impl_->host.find(':') != std::string::npos;
  const bool tls = impl_->web && impl_->web->tls;
  return std::string(tls ? "https://" : "http://") + (v6 ? "[" + impl_->host + "]" : impl_->host) +
         ":" + std::to_string(port()) + "/metrics";
}

MetricsServer::WebReread MetricsServer::reread_web_config() {
  if (!impl_->web) return WebReread::none;
  // A copy, because impl_->web is assigned below while the path is still needed for the messages.
  const std::string path = impl_->web->path;
  try {
    ListenerWebChange change = reread_listener_web(*impl_->web);
    if (!change.changed()) {
      log(LogLevel::info, "smd-host run: web config " + path + " reread, unchanged (" +
                              change.next.description + ")");
      return WebReread::unchanged;
    }
    // The order matters. impl_->web still holds the old objects until use_web() has returned, so
    // the server's thread does not drop the last reference to them. The description is made before
    // the move, which empties change.next.
    impl_->server->use_web(change.next.tls, change.next.login);
    const std::string what = describe(change);
    // The TLS context and login replaced go here, on this thread.
    impl_->web = std::move(change.next);
    log(LogLevel::notice,
        "smd-host run: web config " + path + " reread (" + impl_->web->description + "): " + what);
    // A load that fails throws before use_web() is reached, so neither the server nor impl_->web
    // has been touched.
    return WebReread::changed;
  } catch (const std::exception& e) {
    log(LogLevel::error,
        "smd-host run: web config reload refused, the listener keeps the certificate and users "
        "it had: " +
            std::string(e.what()) + "; fix " + path +
            " (smd-host check with --web-config reads it the same way) and reload again");
    return WebReread::refused;
  }
}

}  // namespace smd::metrics
