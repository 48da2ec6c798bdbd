// MetricsRegistry: the process's counters, gauges and histograms, rendered in the
// Prometheus text exposition format 0.0.4 for the status endpoint.
//
// Series are registered once (normally while Config is built, before any thread runs)
// and live as long as the registry; the references registration hands out stay valid.
// Updating a series is lock-free (atomics) and safe from any thread; registration and
// render() take the registry's mutex, so a scrape never sees a half-registered family.
// Gauges read at scrape time call their function under that mutex: it must be quick and
// must not call back into the registry. Nothing throws but allocation; registering one
// name with another type or help text throws std::logic_error naming the metric.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/thread_annotations.h"

namespace rookwatchd::status {

// Label pairs of one series, in the order they are rendered.
using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void inc(double by = 1) { value_.fetch_add(by, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Fixed upper bounds, ascending; the +Inf bucket is implied.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void observe(double v);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
  };
  Snapshot snapshot() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // one per bound, then +Inf
  std::atomic<double> sum_{0};
};

class MetricsRegistry {
 public:
  MetricsRegistry() = default;
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // `name` is the full name (a counter's ends in _total). Asking again for the same name
  // and labels gives the same series.
  Counter& counter(const std::string& name, const std::string& help, const Labels& labels = {});
  Gauge& gauge(const std::string& name, const std::string& help, const Labels& labels = {});
  Histogram& histogram(const std::string& name, const std::string& help,
                       const std::vector<double>& bounds, const Labels& labels = {});
  // A gauge whose value `read` gives at every scrape.
  void gauge_function(const std::string& name, const std::string& help,
                      std::function<double()> read, const Labels& labels = {});

  // A family of gauges whose series come and go: `read` gives every series with its
  // value at each scrape (none at all renders only the family's HELP and TYPE). For
  // series that exist only while something holds, e.g. one per failing rule.
  using SeriesValues = std::vector<std::pair<Labels, double>>;
  void gauge_family_function(const std::string& name, const std::string& help,
                             std::function<SeriesValues()> read);
  // The same for counters: each series' value only grows.
  void counter_family_function(const std::string& name, const std::string& help,
                               std::function<SeriesValues()> read);

  // Every family in registration order: # HELP, # TYPE, then its samples.
  std::string render() const;

 private:
  enum class Type { kCounter, kGauge, kHistogram };
  struct Series {
    Labels labels;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
    std::function<double()> read;
  };
  struct Family {
    std::string name;
    std::string help;
    Type type;
    std::vector<std::unique_ptr<Series>> series;
    std::function<SeriesValues()> read_all;  // set: the series are read at scrape time
  };

  Series& series(const std::string& name, const std::string& help, Type type, const Labels& labels)
      RW_REQUIRES(mu_);

  mutable Mutex mu_;
  std::vector<std::unique_ptr<Family>> families_ RW_GUARDED_BY(mu_);
};

// Text of a sample value as the format wants it: shortest round trip, +Inf, -Inf, NaN.
std::string sample_value_text(double v);
// A label value with backslash, double quote and line feed escaped.
std::string escape_label_value(const std::string& value);

}  // namespace rookwatchd::status
