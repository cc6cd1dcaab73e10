#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/annotated_mutex.h"

// Counters and gauges that any layer can update and one scrape can read, and
// their text in Prometheus's exposition format (version 0.0.4). Updates are
// relaxed atomics, so a bus thread pays no lock for them; values that already
// live elsewhere (round statistics, a store's failure count) are read at
// scrape time by collectors instead of being copied on every change.
namespace smd::base {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void add(std::uint64_t count = 1) { value_.fetch_add(count, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void set(double value) { value_.store(value, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0.0};
};

// One scrape's samples, grouped by metric family as the format requires
// whatever order they were added in. Names and label names are checked:
// std::invalid_argument for one the format cannot carry, or for a family
// given twice with different types.
class MetricText {
 public:
  void counter(const std::string& name, const std::string& help, const MetricLabels& labels,
               double value);
  void gauge(const std::string& name, const std::string& help, const MetricLabels& labels,
             double value);
  // `per_bucket[i]`: observations in (bounds[i-1], bounds[i]]; the ones over
  // the last bound are count minus their sum. Rendered cumulative, with +Inf.
  void histogram(const std::string& name, const std::string& help, const MetricLabels& labels,
                 const std::vector<double>& bounds, const std::vector<std::uint64_t>& per_bucket,
                 double sum, std::uint64_t count);

  std::string text() const;

 private:
  struct Family {
    std::string type;
    std::string help;
    std::vector<std::string> samples;
  };
  Family& family(const std::string& name, const std::string& type, const std::string& help);

  std::map<std::string, Family> families_;
};

class MetricRegistry {
 public:
  using Collector = std::function<void(MetricText&)>;

  // The same name and labels give the same object, which lives as long as
  // the registry.
  Counter& counter(const std::string& name, const std::string& help,
                   const MetricLabels& labels = {});
  Gauge& gauge(const std::string& name, const std::string& help, const MetricLabels& labels = {});
  // Called at every scrape, from the scraping thread.
  void add_collector(Collector collector);

  std::string render() const;

 private:
  template <typename Metric>
  struct Entry {
    std::string name, help;
    MetricLabels labels;
    Metric metric;
  };
  template <typename Metric>
  Metric& find_or_add(std::deque<Entry<Metric>>& entries, const std::string& name,
                      const std::string& help, const MetricLabels& labels) REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::deque<Entry<Counter>> counters_ GUARDED_BY(mutex_);
  std::deque<Entry<Gauge>> gauges_ GUARDED_BY(mutex_);
  std::vector<Collector> collectors_ GUARDED_BY(mutex_);
};

}  // namespace smd::base
