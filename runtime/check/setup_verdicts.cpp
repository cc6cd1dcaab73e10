/*
 * Turns a run's command-line outputs and its config into verdicts, one per subject, that say
 * whether run could open it. setup_verdicts calls a helper per subject in a fixed order; the
 * helpers probe files, bind the metrics address for a moment or make one broker connection, and
 * turn failures into refused or warning verdicts. The web config is the one result passed between
 * helpers: it has to be read before the metrics address is tried. A verdict with given set to
 * false stands for something not asked for, and line_of prints it without a level.
 */
#include "check/setup_verdicts.h"

#include <signal.h>
#include <string.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "base/metric_registry.h"
#include "base/secret_wipe.h"
#include "config/mqtt_files.h"
#include "config/web_config.h"
#include "metrics/metrics_server.h"
#include "publish/broker_probe.h"
#include "publish/mqtt_publisher.h"
#include "sparkplug/edge_node.h"
#include "sparkplug/primary_host_state.h"
#include "sparkplug/sparkplug_error.h"
#include "sparkplug/topic.h"

namespace smd::check {

namespace {

// How long the broker gets to answer a connection attempt.
constexpr std::chrono::seconds kBrokerAnswerBound{5};

// SIGINT and SIGTERM are blocked in every thread of a check and taken only
// once polling starts; a wait before that gives up as soon as one is
// pending, and polling then stops at once.
bool stop_signal_pending() {
  // sigpending reports signals that are blocked and waiting, so this works only while both signals
  // stay blocked in the calling thread. sigismember may also return -1, hence the comparison with
  // 1. If sigpending itself fails the answer is no, and the wait simply goes on.
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 &&
         (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1);
}

// The level is ok so that nothing skipped counts as a problem; the false given flag is what makes
// line_of leave out the word "ok".
SetupVerdict not_given(std::string subject, std::string text) {
  return {std::move(subject), {OutputVerdict::Level::ok, std::move(text)}, false};
}

// The level is set here and given keeps its default of true when the result is put into a
// SetupVerdict with two initialisers.
OutputVerdict passed(std::string text) { return {OutputVerdict::Level::ok, std::move(text)}; }
OutputVerdict refusal(std::string text) { return {OutputVerdict::Level::refused, std::move(text)}; }

// The history is optional by itself but required as soon as the config publishes anything. With
// both publishers configured and no --history, only the publish.mqtt refusal is reported, since
// that test comes first and one verdict is returned.
SetupVerdict history_verdict(const RunOutputOptions& options, const HostConfig& config) {
  if (!options.history.empty()) {
    return {"history " + options.history, probe_history(options.history)};
  }
  if (config.mqtt) {
    return {"history", refusal("publish.mqtt needs --history: records are stored in the history "
                               "database first and forwarded from there; give check the "
                               "--history of the run")};
  }
  if (config.sparkplug) {
    return {"history", refusal("publish.sparkplug needs --history: records are stored in the "
                               "history database first and forwarded from there, and the node's "
                               "bdSeq is kept there; give check the --history of the run")};
  }
  return not_given("history", "none (no --history: run keeps no history)");
}

SetupVerdict output_verdict(const std::string& path, const std::string& what,
                            const std::string& otherwise) {
  // The two texts play different parts: `what` names the output in the subject, as in "records
  // file /var/r.jsonl", while `otherwise` says where the output goes when no path is given.
  if (path.empty()) return not_given(what, otherwise);
  return {what + " " + path, probe_output_file(path, what)};
}

// Read as `run` reads it: every key, file and hash checked; nullopt when
// refused (the verdict says why) or not given.
SetupVerdict web_config_verdict(const RunOutputOptions& options, std::optional<WebConfig>& web) {
  if (options.web_config.empty()) {
    return not_given("web config", options.metrics.empty()
                                       ? "none (no --web-config)"
                                       : "none (no --web-config: the listener serves plain HTTP "
                                         "to whoever reaches it, without a login)");
  }
  const std::string subject = "web config " + options.web_config;
  // Refused before the file is read, so `web` stays empty and the mistake in the command line is
  // reported ahead of any fault in the file.
  if (options.metrics.empty()) {
    return {subject, refusal("--web-config needs --metrics: it sets up the listener --metrics "
                             "opens; give check the --metrics of the run")};
  }
  try {
    // Assigned only when the reader returns; if it throws, `web` is still empty and the
    // exception's text becomes the verdict.
    web = read_web_config(options.web_config);
  } catch (const std::exception& e) {
    return {subject, refusal(e.what())};
  }
  return {subject, passed(describe(*web))};
}

// Bound and let go again: the address is free and ours to bind now, with
// the web config's certificate and key loaded as run loads them.
SetupVerdict metrics_verdict(const std::string& address, const WebConfig* web) {
  if (address.empty()) return not_given("metrics", "none (no --metrics)");
  try {
    // Declared before the server, so it is destroyed after it: the server is handed this registry
    // and must not outlast it.
    const MetricRegistry registry;
    const std::unique_ptr<MetricsServer> server =
        MetricsServer::start(address, registry, nullptr, nullptr, web);
    // The url is read while the server still exists; returning then destroys the unique_ptr, which
    // is what lets the address go again.
    return {"metrics " + address, passed("can be bound: " + server->url())};
  } catch (const std::exception& e) {
    return {"metrics " + address, refusal(e.what())};
  }
}

// The settings `run` refuses first (the publisher's own checks of its
// files), then one connection attempt. A broker that cannot be reached does
// not stop `run`, which polls and retries: a warning here.
SetupVerdict broker_verdict(const HostConfig& config) {
  if (!config.mqtt) return not_given("broker", "none (no publish.mqtt in the config)");
  const MqttConfig& mqtt = *config.mqtt;
  const std::string subject = "broker " + mqtt.host + ":" + std::to_string(mqtt.port);
  // Declared outside the try block because the probe below needs it, and ahead of the wipe because
  // locals are destroyed in reverse order: the wipe then runs while the string it refers to still
  // exists, on each of the return paths.
  std::string password;
  // Whatever happens below, the password does not outlive this call.
  const SecretWipe wipe(password);
  try {
    // Built only for the exceptions its constructor throws on settings it refuses. It lives inside
    // the try block, so it is gone before the probe connects.
    const MqttPublisher settings_checked(config);
    if (!mqtt.password_file.empty()) {
      password = read_password_file(mqtt.password_file, "publish.mqtt.passwordFile");
    }
  } catch (const std::exception& e) {
    return {subject, refusal(e.what())};
  }
  // The wait ends at the broker's answer, at the time bound, or once a stop signal is pending, so
  // Ctrl-C is not held up by a silent broker.
  const BrokerProbe probe = probe_broker(mqtt, password, kBrokerAnswerBound, stop_signal_pending);
  if (probe.ok() && !probe.other_hosts_online.empty()) {
    // Quotes and joins the ids: hosts a and b come out as "a", "b", with the comma placed only
    // once something precedes it.
    std::string ids;
    for (const std::string& id : probe.other_hosts_online)
      ids += (ids.empty() ? "\"" : ", \"") + id + "\"";
    return {subject,
            {OutputVerdict::Level::warning,
             probe.detail + "; but another host is online under topicPrefix \"" +
                 mqtt.topic_prefix + "\" (client id " + ids +
                 "): the two would overwrite each other's retained device statuses; give each "
                 "host a publish.mqtt.topicPrefix of its own"}};
  }
  if (probe.ok()) return {subject, passed(probe.detail)};
  // Reached only when the probe failed. The level has to stay a warning, since refused means that
  // run itself would not start.
  return {subject,
          {OutputVerdict::Level::warning,
           probe.detail + "; run starts all the same, polls and retries the broker "
                          "while records wait in the history"}};
}

// What the primary host's retained STATE says, in words for the verdict.
std::string primary_host_words(const std::string& id, const std::optional<std::string>& state,
                               bool& online) {
  // Cleared first so that the early returns for a missing or unreadable STATE leave it false; the
  // caller takes anything but true as a warning.
  online = false;
  const std::string who = "primary host \"" + id + "\"";
  if (!state) {
    return who + " has no retained STATE: run connects and sends no birth until it says online";
  }
  try {
    online = parse_primary_host_state(*state).online;
  } catch (const SparkplugError& e) {
    return who + "'s retained STATE cannot be read (" + e.what() +
           "): run waits for one that says online";
  }
  return online ? who + " is online"
                : who + " is offline: run connects and sends no birth until it is back";
}

// publish.sparkplug's broker, as broker_verdict does it for publish.mqtt,
// and whether its primary host is online (its retained STATE).
SetupVerdict sparkplug_verdict(const HostConfig& config) {
  // Dereferenced without a test: the caller must have checked that publish.sparkplug is
  // configured, unlike broker_verdict, which reports its absence itself.
  const SparkplugConfig& sparkplug = *config.sparkplug;
  const MqttConfig& broker = sparkplug.broker;
  const std::string subject = "sparkplug broker " + broker.host + ":" + std::to_string(broker.port);
  std::string password;
  const SecretWipe wipe(password);
  try {
    const EdgeNode settings_checked(config, "");
    if (!broker.password_file.empty()) {
      password = read_password_file(broker.password_file, "publish.sparkplug.passwordFile");
    }
  } catch (const std::exception& e) {
    return {subject, refusal(e.what())};
  }
  // Stays empty without a primaryHostId; there is then no STATE to ask for, and the probe's
  // retained value is not looked at below.
  const std::string state_topic =
      sparkplug.primary_host_id
          ? primary_host_state_topic(*sparkplug.primary_host_id, "publish.sparkplug.primaryHostId")
          : std::string();
  const BrokerProbe probe =
      probe_broker(broker, password, kBrokerAnswerBound, stop_signal_pending, state_topic);
  // Settled before the STATE is judged: without a working connection, a missing retained message
  // would say nothing about the primary host.
  if (!probe.ok()) {
    return {subject,
            {OutputVerdict::Level::warning,
             probe.detail + "; run starts all the same, polls and retries the broker "
                            "while records wait in the history"}};
  }
  if (!sparkplug.primary_host_id) {
    return {subject, passed(probe.detail + "; no primaryHostId: births go out at once")};
  }
  // Filled by the call on the next line, which must therefore run before the level is chosen. The
  // words are shown either way.
  bool online = false;
  const std::string words = primary_host_words(*sparkplug.primary_host_id, probe.retained, online);
  if (online) return {subject, passed(probe.detail + "; " + words)};
  return {subject, {OutputVerdict::Level::warning, probe.detail + "; " + words}};
}

SetupVerdict restore_verdict(const RunOutputOptions& options) {
  if (!options.restore) return not_given("restore", "none (no --restore)");
  if (options.history.empty()) {
    return {"restore", refusal("--restore needs --history: the saved records come from the "
                               "history database")};
  }
  // Says only where the records would come from. Whether that database can be used is the history
  // verdict's business, so a bad path shows up there and not here.
  return {"restore", passed("each device gets its newest saved record from " + options.history)};
}

}  // namespace

// The push order is the order the lines are shown in and should follow the order in which run
// opens things. A refusal does not stop the later probes, so one check shows all the problems at
// once.
std::vector<SetupVerdict> setup_verdicts(const RunOutputOptions& options,
                                         const HostConfig& config) {
  std::vector<SetupVerdict> verdicts;
  verdicts.push_back(restore_verdict(options));
  verdicts.push_back(history_verdict(options, config));
  verdicts.push_back(
      output_verdict(options.device_log, "device log", "standard error (no --device-log)"));
  // Caught here because output_verdict would take "-" as a path and probe a file of that name.
  if (options.records == "-") {
    verdicts.push_back(not_given("records file", "standard output (--records -)"));
  } else {
    verdicts.push_back(
        output_verdict(options.records, "records file", "standard output (no --records)"));
  }
  std::optional<WebConfig> web;
  verdicts.push_back(web_config_verdict(options, web));
  // Null when the web config is absent or was refused; the address is then tried without it, and
  // the refusal stands in its own verdict. The pointer refers to the local above, which outlives
  // the call.
  verdicts.push_back(metrics_verdict(options.metrics, web ? &*web : nullptr));
  verdicts.push_back(broker_verdict(config));
  // Added only when configured, so the list holds seven verdicts without publish.sparkplug and
  // eight with it.
  if (config.sparkplug) verdicts.push_back(sparkplug_verdict(config));
  return verdicts;
}

std::string line_of(const SetupVerdict& v) {
  // Tested before the level, because a verdict not asked for carries the level ok and would
  // otherwise read "metrics: ok (none (no --metrics))".
  if (!v.given) return v.subject + ": " + v.verdict.text;
  switch (v.verdict.level) {
    case OutputVerdict::Level::ok:
      return v.subject + ": ok (" + v.verdict.text + ")";
    case OutputVerdict::Level::warning:
      return v.subject + ": warning: " + v.verdict.text;
    case OutputVerdict::Level::refused:
      break;
  }
  return v.subject + ": refused: " + v.verdict.text;
}

}  // namespace smd::check
