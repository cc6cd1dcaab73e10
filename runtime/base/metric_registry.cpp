/*
 * Hands out counters and gauges that callers keep and update, and turns their values into one text
 * at each scrape. MetricRegistry finds or adds entries under its mutex; render() copies their
 * current values into a fresh MetricText, then lets the collectors add theirs. MetricText formats
 * each value into a finished sample line at once and files it under its family, and text() writes
 * the families out in name order. Names are checked in MetricText as well as on registration,
 * because collectors write to it directly.
 */
#include "base/metric_registry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace smd::base {

namespace {

bool name_char(char c, bool first, bool colon_allowed) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  const bool digit = c >= '0' && c <= '9';
  return letter || (colon_allowed && c == ':') || (!first && digit);
}

// A metric name may hold ':' and a label name may not; "p95" passes for both and "5xx" for
// neither. An empty name runs through the loop unseen, so it is caught after it, together with
// label names that start with "__".
void check_name(const std::string& name, bool metric) {
  bool first = true;
  for (char c : name) {
    if (!name_char(c, first, metric)) {
      throw std::invalid_argument(std::string(metric ? "metric" : "label") + " name \"" + name +
                                  "\": only letters, digits and '_' (not first: digits)");
    }
    first = false;
  }
  if (name.empty() || (!metric && name.rfind("__", 0) == 0)) {
    throw std::invalid_argument("label or metric name \"" + name + "\" is empty or reserved");
  }
}

// Label values stand between quotes and need `quotes`; help text does not, so there a '"' stays as
// it is. An unescaped line feed would end the sample or help line early.
std::string escaped(const std::string& text, bool quotes) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string number(double value) {
  // NaN and the infinities go first: printf would spell them "nan" and "inf", and NaN fails every
  // comparison below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  // Whole values are printed in full, without an exponent: 1e15 gives "1000000000000000", where
  // "%.15g" would give "1e+15".
  if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0) {
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
  }
  // The shortest text that reads back as the same double: "0.1", not
  // "0.10000000000000001".
  for (int digits = 15; digits < 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) return text;
  }
  // 17 significant digits always read back as the same double. 0.1 + 0.2 ends up here as
  // "0.30000000000000004", since 15 and 16 digits both give "0.3", which is another double.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Gives the label block of a sample, the extra label last: bus "a" with extra le "0.5" becomes
// {bus="a",le="0.5"}. Without any label the result is empty, not "{}".
std::string label_text(const MetricLabels& labels, const std::string& extra_name = "",
                       const std::string& extra_value = "") {
  std::string text;
  auto add = [&text](const std::string& name, const std::string& value) {
    check_name(name, false);
    text += text.empty() ? "{" : ",";
    text += name + "=\"" + escaped(value, true) + "\"";
  };
  for (const auto& [name, value] : labels) add(name, value);
  if (!extra_name.empty()) add(extra_name, extra_value);
  return text.empty() ? text : text + "}";
}

}  // namespace

MetricText::Family& MetricText::family(const std::string& name, const std::string& type,
                                       const std::string& help) {
  check_name(name, true);
  // The first call for a name fixes its type and help. Later calls must give the same type, while
  // a different help text is ignored.
  auto [at, added] = families_.try_emplace(name);
  if (added) {
    at->second.type = type;
    at->second.help = help;
  } else if (at->second.type != type) {
    throw std::invalid_argument("metric " + name + " given as " + type + " and as " +
                                at->second.type);
  }
  return at->second;
}

void MetricText::counter(const std::string& name, const std::string& help,
                         const MetricLabels& labels, double value) {
  family(name, "counter", help).samples.push_back(name + label_text(labels) + " " + number(value));
}

void MetricText::gauge(const std::string& name, const std::string& help, const MetricLabels& labels,
                       double value) {
  family(name, "gauge", help).samples.push_back(name + label_text(labels) + " " + number(value));
}

void MetricText::histogram(const std::string& name, const std::string& help,
                           const MetricLabels& labels, const std::vector<double>& bounds,
                           const std::vector<std::uint64_t>& per_bucket, double sum,
                           std::uint64_t count) {
  // Checked before family() is called, so a refused histogram leaves no family without samples
  // behind.
  if (per_bucket.size() != bounds.size()) {
    throw std::invalid_argument("histogram " + name + ": one count per bound expected");
  }
  Family& f = family(name, "histogram", help);
  // Each bucket line counts everything up to its bound. With bounds 1 and 5, per_bucket 2 and 3
  // and count 6, the lines read 2, 5 and, for +Inf, 6; the one observation over 5 shows only in
  // +Inf.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    cumulative += per_bucket[i];
    f.samples.push_back(name + "_bucket" + label_text(labels, "le", number(bounds[i])) + " " +
                        number(static_cast<double>(cumulative)));
  }
  // Counts read while observations go on may run ahead of `count`.
  const std::uint64_t total = std::max(count, cumulative);
  // +Inf and _count both use `total`, so they agree and +Inf is never below the last bucket:
  // buckets adding up to 5 with a count read as 4 give 5 for both.
  f.samples.push_back(name + "_bucket" + label_text(labels, "le", "+Inf") + " " +
                      number(static_cast<double>(total)));
  f.samples.push_back(name + "_sum" + label_text(labels) + " " + number(sum));
  f.samples.push_back(name + "_count" + label_text(labels) + " " +
                      number(static_cast<double>(total)));
}

std::string MetricText::text() const {
  std::string out;
  for (const auto& [name, f] : families_) {
    out += "# HELP " + name + " " + escaped(f.help, false) + "\n";
    out += "# TYPE " + name + " " + f.type + "\n";
    for (const std::string& sample : f.samples) out += sample + "\n";
  }
  return out;
}

// Callers hold on to the returned reference, so entries sit in a deque, where emplace_back()
// leaves existing elements in place; a vector would move them. Labels are compared in the order
// given, and the help of the first call is kept. Names are checked before the search, so a bad one
// throws here and adds no entry.
template <typename Metric>
Metric& MetricRegistry::find_or_add(std::deque<Entry<Metric>>& entries, const std::string& name,
                                    const std::string& help, const MetricLabels& labels) {
  check_name(name, true);
  for (const auto& [label, value] : labels) check_name(label, false);
  for (Entry<Metric>& entry : entries) {
    if (entry.name == name && entry.labels == labels) return entry.metric;
  }
  Entry<Metric>& entry = entries.emplace_back();
  entry.name = name;
  entry.help = help;
  entry.labels = labels;
  return entry.metric;
}

Counter& MetricRegistry::counter(const std::string& name, const std::string& help,
                                 const MetricLabels& labels) {
  const MutexLock lock(mutex_);
  return find_or_add(counters_, name, help, labels);
}

Gauge& MetricRegistry::gauge(const std::string& name, const std::string& help,
                             const MetricLabels& labels) {
  const MutexLock lock(mutex_);
  return find_or_add(gauges_, name, help, labels);
}

void MetricRegistry::add_collector(Collector collector) {
  MutexLock lock(mutex_);
  collectors_.push_back(std::move(collector));
}

std::string MetricRegistry::render() const {
  MetricText text;
  // The mutex guards the lists, not the values: updates go on during a scrape, so two metrics may
  // be read at slightly different moments.
  MutexLock lock(mutex_);
  for (const auto& entry : counters_) {
    text.counter(entry.name, entry.help, entry.labels, static_cast<double>(entry.metric.value()));
  }
  for (const auto& entry : gauges_) {
    text.gauge(entry.name, entry.help, entry.labels, entry.metric.value());
  }
  // Collectors run with mutex_ held, so one must only write to `text` and not call back into this
  // registry. An exception from a collector ends the whole scrape.
  for (const Collector& collect : collectors_) collect(text);
  return text.text();
}

}  // namespace smd::base
