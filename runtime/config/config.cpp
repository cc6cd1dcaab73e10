/*
 * Loads a JSON config file into a HostConfig and throws on the first setting it cannot accept.
 * load_config reads the devices one by one, compares each with those before it, and then reads the
 * optional publish and history sections. The readers wrap their JSON object in a Section that
 * knows its key path, so a message can name the exact key, and they resolve relative file names
 * against the config file's folder. Code after a call to fail relies on that call not returning.
 */
#include "config/config.h"

#include <json/reader.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>

#include "base/errors.h"
#include "base/json_file.h"
#include "config/config_section.h"
#include "config/credential_path.h"
#include "config/device_setting.h"
#include "config/serial_speed.h"
#include "records/record_format.h"

namespace smd::config {

namespace {

// Keeps the trailing slash so that a file name can be appended directly: "/etc/smd/host.json"
// gives "/etc/smd/", and "host.json" gives an empty string, which resolve_against turns into "./".
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A bare file name gets "./" so that dlopen takes it as a path, not as a
// library name to search for.
std::string resolve_against(const std::string& folder, const std::string& path) {
  // Absolute paths are kept as written, and an empty one stays empty because callers read it as
  // "not given"; prefixing a folder would turn it into a path.
  if (path.empty() || path[0] == '/') return path;
  return (folder.empty() ? std::string("./") : folder) + path;
}

// One day, 86,400,000 ms, the upper bound of the pauses and polling intervals; it fits an int with
// room to spare.
constexpr int kMaxMs = 24 * 3600 * 1000;
constexpr const char* kPositiveMs = "expected a positive integer of milliseconds";
constexpr const char* kNonNegativeMs = "expected a non-negative integer of milliseconds";

// Reads the keys that the three key lists in read_transport have in common. A key added here must
// be added to all three lists as well. Slave 0 passes here because whether it is allowed depends
// on the transport kind, which read_transport checks afterwards.
void read_common_transport(Section& s, TransportConfig& t) {
  t.slave = s.integer("slave", 1, 0, 247, "expected a slave address 0..247");
  t.timeout_ms = s.integer("timeoutMs", 500, 1, 600000, kPositiveMs);
  t.retries = s.integer("retries", 1, 0, 100, "expected a retry count 0..100");
  t.pause_between_requests_ms = s.integer("pauseBetweenRequestsMs", 0, 0, kMaxMs, kNonNegativeMs);
  t.pause_after_connect_ms = s.integer("pauseAfterConnectMs", 0, 0, kMaxMs, kNonNegativeMs);
}

// An absent baud stays nullopt rather than getting a default here, so later code can tell "not
// set" from a chosen speed. The range check comes first and the list of supported speeds decides
// after it: a number such as 12345 is within the range and still has to be on that list.
std::optional<int> read_baud(Section& s) {
  const std::optional<int> baud =
      s.optional_integer("baud", 1, 4000000, "expected a positive integer");
  if (baud && !is_supported_baud(*baud)) s.fail(s.key_path("baud"), unsupported_baud_text(*baud));
  return baud;
}

void read_serial_line(Section& s, TransportConfig& t) {
  t.baud = read_baud(s);
  const std::string parity = s.text("parity", "N");
  if (parity != "N" && parity != "E" && parity != "O") {
    s.fail(s.key_path("parity"), "expected \"N\", \"E\" or \"O\"");
  }
  // The check above leaves only the one-letter texts N, E and O, so the first character is the
  // whole value.
  t.serial.parity = parity[0];
  t.serial.data_bits = s.integer("dataBits", 8, 5, 8, "expected 5, 6, 7 or 8");
  t.serial.stop_bits = s.integer("stopBits", 1, 1, 2, "expected 1 or 2");
}

TransportConfig read_transport(Section& device, const std::string& folder) {
  Section s(device.required("transport"), device.key_path("transport"), device.file());
  TransportConfig t;
  // Read before any allow_only call, because which keys are allowed depends on it: "parity", for
  // example, is accepted for rtu and refused for tcp.
  const std::string kind = s.required_text("kind");
  if (kind == "rtu") {
    s.allow_only({"kind", "slave", "timeoutMs", "retries", "pauseBetweenRequestsMs",
                  "pauseAfterConnectMs", "port", "baud", "parity", "dataBits", "stopBits", "rs485",
                  "rts"});
    t.kind = TransportKind::rtu;
    t.serial.port = s.required_text("port");
    read_serial_line(s, t);
    t.serial.rs485 = s.boolean("rs485", false);
    const std::string rts = s.text("rts", "none");
    if (rts == "none") {
      t.serial.rts = RtsMode::none;
    } else if (rts == "up") {
      t.serial.rts = RtsMode::up;
    } else if (rts == "down") {
      t.serial.rts = RtsMode::down;
    } else {
      s.fail(s.key_path("rts"), "expected \"none\", \"up\" or \"down\"");
    }
  } else if (kind == "tcp" || kind == "rtu-over-tcp") {
    s.allow_only({"kind", "slave", "timeoutMs", "retries", "pauseBetweenRequestsMs",
                  "pauseAfterConnectMs", "host", "port"});
    t.kind = kind == "tcp" ? TransportKind::tcp : TransportKind::rtu_over_tcp;
    t.host = s.required_text("host");
    // Makes a missing port an error of its own; without this line the read below would quietly
    // fall back to 502.
    s.required("port");
    t.tcp_port = s.integer("port", 502, 1, 65535, "expected a TCP port 1..65535");
  } else if (kind == "simulator") {
    s.allow_only({"kind", "slave", "timeoutMs", "retries", "pauseBetweenRequestsMs",
                  "pauseAfterConnectMs", "registers", "baud", "line"});
    t.kind = TransportKind::simulator;
    // Relative to the config file, not to the working directory, so the host can be started from
    // anywhere. The serial port above is taken as written instead.
    t.registers = resolve_against(folder, s.required_text("registers"));
    // Left out, the line stays empty, which endpoint_name takes as a line of the device's own,
    // with no slave id to share.
    if (s.has("line")) t.line = s.required_text("line");
    t.baud = read_baud(s);
  } else {
    s.fail(s.key_path("kind"),
           "expected \"rtu\", \"tcp\", \"rtu-over-tcp\" or \"simulator\", not \"" + kind + "\"");
  }
  read_common_transport(s, t);
  // Over TCP, unit 0 is a unit id many devices answer to; on a serial line
  // it is the broadcast address, which no slave ever answers.
  if (t.kind != TransportKind::tcp && t.slave == 0) {
    s.fail(s.key_path("slave"),
           "0 is the broadcast address on a serial line: no device answers a read sent to it; "
           "expected the device's own address 1..247");
  }
  s.finish();
  return t;
}

// libmosquitto refuses what is not UTF-8 in a topic, client id or user
// name, and only once the connection is being set up.
bool valid_utf8(const std::string& text) {
  // Steps through the text one character at a time. The lead byte gives the number of continuation
  // bytes and the first bits of the code; each continuation byte adds six more. For the bytes C3
  // A9, more is 1 and code starts at 3, then becomes (3 << 6) | 0x29 = 0xE9, the letter é.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t more = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
      code = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      code = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      code = c & 0x07u;
    } else {
      // Taken for a continuation byte with no lead (80 to BF), for C0 and C1, which could only
      // spell characters below 0x80 the long way, and for F5 and up, which lie beyond the last
      // code point.
      return false;
    }
    // i + more is the index of the character's last byte and must lie inside the text. For a text
    // that is just E2 82, more is 2 and 0 + 2 >= 2 refuses it before the loop reads past the end.
    if (i + more >= text.size()) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    // The smallest code that needs one, two or three continuation bytes, indexed by `more`; entry
    // 0 is a filler, since ASCII never gets here. It refuses overlong spellings: E0 80 AF decodes
    // to 0x2F, below 0x800. The other two tests refuse codes above 0x10FFFF, such as F4 90 80 80,
    // and the surrogates D800 to DFFF.
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (code < least[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

void require_utf8(Section& s, const std::string& key, const std::string& value) {
  if (!valid_utf8(value)) s.fail(s.key_path(key), "is not valid UTF-8, which MQTT requires");
}

// A topic level the host builds topics from: no wildcards, no level
// separators where one level is meant, nothing a broker would refuse.
void check_topic_text(Section& s, const std::string& key, const std::string& value,
                      bool levels_allowed) {
  // Must stay first: front() and back() further down are undefined on an empty string.
  if (value.empty()) s.fail(s.key_path(key), "expected a non-empty string");
  if (value.size() > 1024) s.fail(s.key_path(key), "longer than 1024 bytes");
  require_utf8(s, key, value);
  // The bytes are read as unsigned on purpose. With a signed char, the bytes of a multi-byte
  // character would be negative, fall under 0x20 and be refused as control characters.
  for (unsigned char c : value) {
    if (c == '+' || c == '#') {
      s.fail(s.key_path(key), "must not contain the MQTT wildcards '+' or '#'");
    }
    if (c < 0x20 || c == 0x7F) s.fail(s.key_path(key), "must not contain control characters");
    if (c == '/' && !levels_allowed) s.fail(s.key_path(key), "must not contain '/'");
  }
  // Matters only where levels are allowed, since the loop has otherwise refused any '/' already.
  // "plant/line1" passes; "/plant", "plant/" and "plant//line1" do not.
  if (value.front() == '/' || value.back() == '/' || value.find("//") != std::string::npos) {
    s.fail(s.key_path(key), "must not start or end with '/' or have an empty level");
  }
}

// How long a label or unit may be: what a status page column and a
// Sparkplug metric property carry without wrapping.
constexpr std::size_t kLongestLabel = 64;
// Counted in bytes of UTF-8, not in characters: "m³/h" takes 5 of the 16.
constexpr std::size_t kLongestUnit = 16;
constexpr std::size_t kLongestName = 64;

// Text an operator reads: one line of UTF-8 (MQTT carries it), not empty
// when given, within `longest` bytes; empty when the key is absent.
std::string read_display_text(Section& s, const std::string& key, std::size_t longest) {
  // The empty result is how the rest of the program sees an absent key, which is why an explicitly
  // empty string is refused below instead of being treated the same way.
  if (!s.has(key)) return {};
  std::string value = s.text(key, "");
  if (value.empty()) s.fail(s.key_path(key), "expected a non-empty string, or leave the key out");
  require_utf8(s, key, value);
  if (value.size() > longest) {
    s.fail(s.key_path(key), "longer than " + std::to_string(longest) + " bytes");
  }
  return value;
}

// Goes through the known signal names, not through the keys in the file, and picks out those
// present. A signal without an entry gets none in the map, so a lookup has to allow for its
// absence. A key that is not a known name is still unread when finish is called on the section.
std::map<std::string, SignalConfig> read_signals(Section& device) {
  std::map<std::string, SignalConfig> signals;
  if (!device.has("signals")) return signals;
  Section all(device.get("signals"), device.key_path("signals"), device.file());
  for (const std::string& name : analog_signal_names()) {
    if (!all.has(name)) continue;
    Section one(all.get(name), all.key_path(name), device.file());
    SignalConfig limits;
    // Stays nullopt when absent, as do the two limits, so zero remains a value one can set; only a
    // negative deadband is refused.
    limits.deadband = one.number("deadband");
    if (limits.deadband && *limits.deadband < 0) {
      one.fail(one.key_path("deadband"), "expected a non-negative number");
    }
    limits.high = one.number("high");
    limits.low = one.number("low");
    // Compared only when both are given, since one limit alone is valid. Equal limits pass: low 5
    // and high 5 are accepted, low 6 and high 5 are not.
    if (limits.high && limits.low && *limits.low > *limits.high) {
      one.fail(one.path(), "\"low\" is above \"high\"");
    }
    limits.label = read_display_text(one, "label", kLongestLabel);
    limits.unit = read_display_text(one, "unit", kLongestUnit);
    one.finish();
    signals[name] = limits;
  }
  all.finish();
  return signals;
}

DeviceConfig read_device(const Json::Value& value, const std::string& path, const std::string& file,
                         const std::string& folder) {
  Section s(value, path, file);
  s.allow_only({"dataId", "name", "transport", "pollIntervalMs", "setting", "offlineAfterFailures",
                "offlineRetryMs", "signals"});
  DeviceConfig d;
  // Keeps the position in the file, such as "devices[2]", with the device, so that it can still be
  // pointed to after loading.
  d.where = path;
  s.required("dataId");
  // Uses the wider integer read because the upper bound does not fit an int. The range is checked
  // before the cast, so narrowing to 32 bits loses nothing, and 0 is never a valid id.
  d.data_id = static_cast<std::uint32_t>(s.integer_value("dataId", s.get("dataId"), 1, 0xFFFFFFFFll,
                                                         "expected a data id 1..4294967295"));
  if (s.has("name")) {
    // A topic level upward (a Sparkplug device id): no level separator, no
    // wildcard.
    d.name = read_display_text(s, "name", kLongestName);
    // Both checks are needed: the one above bounds the length to 64 bytes, this one adds the topic
    // rules. "Pump 1" passes, "hall/pump" does not.
    check_topic_text(s, "name", d.name, false);
  }
  d.transport = read_transport(s, folder);
  // 0 polls back to back: the next round starts when the bus is free.
  d.poll_interval_ms = s.integer("pollIntervalMs", 1000, 0, kMaxMs, kNonNegativeMs);
  if (s.has("setting")) {
    // The JSON is kept in the device as well as decoded into mode. The Section is opened on the
    // device's own member, so the two come from the same value.
    d.setting = s.get("setting");
    Section setting(d.setting, s.key_path("setting"), file);
    d.mode = read_device_setting(setting);
  }
  d.offline_after_failures =
      s.integer("offlineAfterFailures", 3, 1, 1000000, "expected a positive integer");
  // At least 1 ms, unlike the poll interval, where 0 is a meaningful choice.
  d.offline_retry_ms = s.integer("offlineRetryMs", 10000, 1, kMaxMs, kPositiveMs);
  d.signals = read_signals(s);
  s.finish();
  return d;
}

std::string default_client_id() {
  // Zero-filled and passed one byte short, so the name is terminated even when gethostname has to
  // cut it off. A failure or an empty name falls back to a fixed id.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "smd-host";
  std::string id = std::string("smd-host-") + name;
  // The result goes through check_topic_text like an id from the file, which refuses these three
  // characters; replacing them keeps an unusual host name from making the default unusable.
  for (char& c : id) {
    if (c == '/' || c == '+' || c == '#') c = '-';
  }
  return id;
}

std::string file_setting(Section& s, const std::string& key, const std::string& folder) {
  // An empty result means "not given", and the pairing of certFile with keyFile and the username
  // check depend on that.
  if (!s.has(key)) return "";
  return resolve_against(folder, s.required_text(key));
}

// The keys of a broker connection, the same under publish.mqtt and
// publish.sparkplug (host, port, clientId, keepAliveS, username,
// passwordFile, tls): one reading, one set of checks.
void read_broker_connection(Section& s, const std::string& folder, const std::string& default_id,
                            MqttConfig& m) {
  m.host = s.required_text("host");
  // Read before the port, whose default depends on whether TLS is on. The presence of the section
  // is what counts: an empty "tls" object still turns TLS on, with the three paths left empty.
  if (s.has("tls")) {
    Section t(s.get("tls"), s.key_path("tls"), s.file());
    t.allow_only({"caFile", "certFile", "keyFile"});
    MqttTlsConfig tls;
    tls.ca_file = file_setting(t, "caFile", folder);
    tls.cert_file = file_setting(t, "certFile", folder);
    tls.key_file = file_setting(t, "keyFile", folder);
    // True when exactly one of the two is missing. A client certificate is of no use without its
    // key, while caFile may be given alone or left out.
    if (tls.cert_file.empty() != tls.key_file.empty()) {
      t.fail(t.where(), "\"certFile\" and \"keyFile\" go together: give both or neither");
    }
    m.tls = tls;
  }
  // 8883 is the registered port of MQTT over TLS.
  m.port = s.integer("port", m.tls ? 8883 : 1883, 1, 65535, "expected a TCP port 1..65535");
  // The default is checked the same way as a configured id, so both obey the same rules. Callers
  // must pass different defaults for connections that may share a broker.
  m.client_id = s.has("clientId") ? s.required_text("clientId") : default_id;
  check_topic_text(s, "clientId", m.client_id, false);
  // libmosquitto refuses a keep-alive under 5 s; MQTT's field holds 65535.
  m.keep_alive_s = s.integer("keepAliveS", 30, 5, 65535, "expected seconds 5..65535");
  m.username = s.text("username", "");
  require_utf8(s, "username", m.username);
  // A passwordFile that names a credential is resolved by the credential code and not against the
  // config folder. Its error is raised again through fail, so the message carries the key's path.
  // A plain path, or none at all, takes the other branch.
  if (s.has("passwordFile") && names_credential(s.required_text("passwordFile"))) {
    try {
      m.password_file = resolve_credential_path(s.required_text("passwordFile"));
    } catch (const ConfigError& e) {
      s.fail(s.key_path("passwordFile"), e.what());
    }
  } else {
    m.password_file = file_setting(s, "passwordFile", folder);
  }
  // Works in one direction only: a username without a password file is accepted.
  if (!m.password_file.empty() && m.username.empty()) {
    s.fail(s.key_path("passwordFile"), "needs \"username\": a password goes with a user name");
  }
}

// The pace and the outbox bounds, the same under publish.mqtt and
// publish.sparkplug: both publishers send from one history with one set of
// rules for what waits.
void read_sending_limits(Section& s, MqttConfig& m) {
  // Unlimited unless set: a pace is the subscribers' limit, which only the
  // one who runs the broker knows.
  m.max_records_per_second = static_cast<std::uint32_t>(
      s.integer("maxRecordsPerSecond", 0, 1, 1000000, "expected records per second 1..1000000"));
  // Without the section, or with a key left out, the limits keep the values MqttConfig starts
  // with.
  if (s.has("outbox")) {
    Section o(s.get("outbox"), s.key_path("outbox"), s.file());
    o.allow_only({"maxRecords", "maxAgeHours"});
    if (o.has("maxRecords")) {
      m.outbox_max_records = o.integer_value("maxRecords", o.get("maxRecords"), 1, 1000000000000ll,
                                             "expected a positive integer");
    }
    // The struct's own value serves as the default, so that number is kept in one place. The
    // bound, 10 * 366 * 24 = 87840 hours, is repeated in the message, and the two must change
    // together.
    m.outbox_max_age_hours = o.integer("maxAgeHours", m.outbox_max_age_hours, 1, 10 * 366 * 24,
                                       "expected hours 1..87840");
  }
}

// The caller must have checked that the key exists. Reads the shared connection and sending keys
// through the two helpers, so the allow_only list here has to name their keys too, and so does the
// one in read_sparkplug.
MqttConfig read_mqtt(Section& publish, const std::string& folder) {
  Section s(publish.get("mqtt"), publish.key_path("mqtt"), publish.file());
  s.allow_only({"host", "port", "clientId", "topicPrefix", "qos", "keepAliveS", "username",
                "passwordFile", "tls", "outbox", "maxRecordsPerSecond"});
  MqttConfig m;
  read_broker_connection(s, folder, default_client_id(), m);
  m.topic_prefix = s.text("topicPrefix", "smd");
  // The one topic text where '/' is allowed, so a prefix such as "site/smd" may span several
  // levels.
  check_topic_text(s, "topicPrefix", m.topic_prefix, true);
  m.qos = s.integer("qos", 1, 0, 1, "expected 0 or 1");
  read_sending_limits(s, m);
  s.finish();
  return m;
}

SparkplugConfig read_sparkplug(Section& publish, const std::string& folder) {
  Section s(publish.get("sparkplug"), publish.key_path("sparkplug"), publish.file());
  s.allow_only({"host", "port", "clientId", "keepAliveS", "username", "passwordFile", "tls",
                "groupId", "edgeNodeId", "primaryHostId", "outbox", "maxRecordsPerSecond"});
  SparkplugConfig c;
  // The broker settings share the MqttConfig type with publish.mqtt, and this records which
  // section they came from. topicPrefix and qos are not accepted here, so those two members keep
  // their initial values.
  c.broker.section = "publish.sparkplug";
  // Its own default id: a broker drops the older of two sessions with one
  // id, so the edge node and publish.mqtt on one broker must differ.
  read_broker_connection(s, folder, default_client_id() + "-sparkplug", c.broker);
  read_sending_limits(s, c.broker);
  c.group_id = s.required_text("groupId");
  check_topic_text(s, "groupId", c.group_id, false);
  c.edge_node_id = s.required_text("edgeNodeId");
  check_topic_text(s, "edgeNodeId", c.edge_node_id, false);
  if (s.has("primaryHostId")) {
    // Left unset when absent, which other code takes as having no primary host to wait for; an
    // empty string would not say the same.
    c.primary_host_id = s.required_text("primaryHostId");
    check_topic_text(s, "primaryHostId", *c.primary_host_id, false);
  }
  s.finish();
  return c;
}

// The line or endpoint a device shares with others of the same name, or ""
// for a simulator device with a line of its own. A serial port is known by
// its real path, so two names of one port are one line.
std::string endpoint_name(const TransportConfig& t) {
  switch (t.kind) {
    case TransportKind::rtu: {
      // realpath fails when the port is not there, for example with an adapter unplugged. The name
      // is then used as written, so the config still loads. When it works, a link to /dev/ttyUSB0
      // and /dev/ttyUSB0 itself give the same endpoint.
      char resolved[PATH_MAX];
      const bool known = realpath(t.serial.port.c_str(), resolved) != nullptr;
      return "serial port " + (known ? std::string(resolved) : t.serial.port);
    }
    case TransportKind::tcp:
      return "TCP " + t.host + ":" + std::to_string(t.tcp_port);
    case TransportKind::rtu_over_tcp:
      return "RTU over TCP " + t.host + ":" + std::to_string(t.tcp_port);
    case TransportKind::simulator:
      break;
  }
  return t.line.empty() ? std::string() : "simulator line \"" + t.line + "\"";
}

// "<digits><unit>", the unit's multiplier from `units`; nullopt otherwise.
std::optional<std::int64_t> scaled_amount(
    const std::string& text, std::initializer_list<std::pair<const char*, std::int64_t>> units) {
  // For "30d", digits becomes 2, the unit is "d" with a scale of 86400, and the result is
  // 2,592,000.
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // The limit of nine digits keeps both the conversion and the product in range: 999,999,999 times
  // the largest scale in use, 2^30, is about 1.07e18, well under the 64-bit limit of about 9.2e18.
  if (digits == 0 || digits > 9) return std::nullopt;
  const std::string unit = text.substr(digits);
  for (const auto& [name, scale] : units) {
    // The unit must match exactly and in full, so "30", "30 d" and "30D" all end in nullopt, which
    // the callers report as an error.
    if (unit == name) return std::stoll(text.substr(0, digits)) * scale;
  }
  return std::nullopt;
}

HistoryConfig read_history(Section& top) {
  Section s(top.get("history"), "history", top.file());
  s.allow_only({"maxAge", "maxSize", "commitIntervalMs"});
  HistoryConfig h;
  // Stops the build if the constant changes while the number written in the message below does
  // not.
  static_assert(kLongestCommitIntervalMs == 10000, "the message below says it");
  if (s.has("commitIntervalMs")) {
    h.commit_interval_ms = static_cast<int>(
        s.integer_value("commitIntervalMs", s.get("commitIntervalMs"), 0, kLongestCommitIntervalMs,
                        "expected milliseconds 0..10000 (what a power cut can lose)"));
  }
  if (s.has("maxAge")) {
    const std::string text = s.required_text("maxAge");
    h.max_age_s = scaled_amount(text, {{"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}});
    // An unreadable text and too short an age share one message. "1m" and "60s" are accepted,
    // "59s" is not. An absent key skips the block, leaving the age as HistoryConfig sets it.
    if (!h.max_age_s || *h.max_age_s < 60) {
      s.fail(s.key_path("maxAge"), "'" + text +
                                       "': expected a whole number and a unit s, m, h or d "
                                       "(\"30d\"), at least 1 minute");
    }
  }
  if (s.has("maxSize")) {
    const std::string text = s.required_text("maxSize");
    // Units are powers of two: "2GB" is 2,147,483,648 bytes, already more than an int holds, hence
    // the 64-bit scales. The smallest size accepted is 2,097,152 bytes, so "1MB" is refused.
    h.max_size_bytes =
        scaled_amount(text, {{"MB", std::int64_t{1} << 20}, {"GB", std::int64_t{1} << 30}});
    if (!h.max_size_bytes || *h.max_size_bytes < (std::int64_t{2} << 20)) {
      s.fail(s.key_path("maxSize"),
             "'" + text + "': expected a whole number and a unit MB or GB (\"2GB\"), at least 2MB");
    }
  }
  s.finish();
  return h;
}

}  // namespace

// The name a device goes by, never empty: an unnamed device 7 is called "7". load_config uses it
// to keep names distinct.
std::string device_name(const DeviceConfig& device) {
  return device.name.empty() ? std::to_string(device.data_id) : device.name;
}

HostConfig load_config(const std::string& path) {
  const Json::Value root = read_json_file(path, "config file", kConfigLimits).root;
  const std::string folder = folder_of(path);
  Section top(root, "", path);
  top.allow_only({"plugin", "devices", "publish", "history"});
  HostConfig config;
  config.path = path;
  // A relative plugin path is taken from the config file's folder, not from the working directory
  // or the library search path.
  config.plugin = resolve_against(folder, top.required_text("plugin"));
  const Json::Value& devices = top.required("devices");
  // The array test comes first, as the indexing in the loop below needs an array. An empty list is
  // an error, since a host without devices has nothing to poll.
  if (!devices.isArray() || devices.empty()) top.fail("devices", "expected a non-empty array");
  if (devices.size() > kMaxDevices) {
    top.fail("devices", std::to_string(devices.size()) + " devices; one host polls at most " +
                            std::to_string(kMaxDevices) + ": split them over more hosts");
  }
  // These maps live only as long as the loading. The values are positions such as "devices[0]", so
  // a clash can name the earlier device as well as the later one.
  std::map<std::uint32_t, std::string> ids;
  std::map<std::string, std::string> names;  // a device's name, or its data id in decimal
  std::map<std::pair<std::string, int>, std::string> slaves;  // (endpoint, slave)
  for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
    const std::string where = "devices[" + std::to_string(i) + "]";
    DeviceConfig device = read_device(devices[i], where, path, folder);
    // emplace leaves an existing entry alone and returns it, so `previous` points at the first
    // device with this id when the insertion fails.
    auto [previous, fresh] = ids.emplace(device.data_id, where);
    if (!fresh) {
      top.fail(where + ".dataId", "data id " + std::to_string(device.data_id) +
                                      " is already used by " + previous->second);
    }
    // A name may not be another device's data id either: both are ids
    // upward.
    auto [named, unnamed] = names.emplace(device_name(device), where);
    // Two unnamed devices with one id were stopped above, so an unnamed device gets here only when
    // its number is the name of an earlier one: "7" given as a name, then data id 7. The message
    // then points at dataId, as there is no name key to blame.
    if (!unnamed) {
      top.fail(where + (device.name.empty() ? ".dataId" : ".name"),
               "the name \"" + device_name(device) + "\" is already the name of " + named->second +
                   "; each device needs a name of its own");
    }
    const std::string endpoint = endpoint_name(device.transport);
    // A simulator device without a line has no endpoint and is left out, so several of them may
    // use the same slave id.
    if (!endpoint.empty()) {
      const int slave = device.transport.slave;
      // The key is the pair, so one line may serve slaves 1 and 2, and slave 1 may appear on two
      // lines; only the same slave on the same endpoint is refused.
      auto [served, first] = slaves.emplace(std::pair{endpoint, slave}, where);
      if (!first) {
        top.fail(where + ".transport.slave",
                 "slave " + std::to_string(slave) + " on " + endpoint + " is already served by " +
                     served->second +
                     "; each device on a shared line or endpoint needs its own slave id");
      }
    }
    // Has to come last in the loop, because the checks above still read the device that is moved
    // away here.
    config.devices.push_back(std::move(device));
  }
  if (top.has("publish")) {
    Section publish(top.get("publish"), "publish", path);
    publish.allow_only({"mqtt", "sparkplug"});
    // An empty "publish" is refused rather than ignored, so that nobody expects publishing that
    // would not take place.
    if (!publish.has("mqtt") && !publish.has("sparkplug")) {
      publish.fail("publish",
                   "expected \"mqtt\" or \"sparkplug\" (or both) with the broker's settings; "
                   "without them nothing is published (leave \"publish\" out for no publishing)");
    }
    if (publish.has("mqtt")) config.mqtt = read_mqtt(publish, folder);
    if (publish.has("sparkplug")) config.sparkplug = read_sparkplug(publish, folder);
  }
  // Without the section, config.history keeps its initial value. Whether a history is kept at all
  // is not decided here.
  if (top.has("history")) config.history = read_history(top);
  top.finish();
  return config;
}

}  // namespace smd::config
