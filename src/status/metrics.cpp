/*
 * Keeps named series in families and writes them out as Prometheus text. Registration takes mu_,
 * finds or adds the family and the labelled series through series(), and hands back a reference
 * that callers update later without the lock. render() takes the same mutex and walks the families
 * in the order they were added, reading atomics, histogram snapshots or registered functions. A
 * family holds either stored series or one function that gives them all, and a name cannot serve
 * for both.
 */
#include "status/metrics.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace rookwatchd::status {
namespace {

// Takes an int because MetricsRegistry::Type is private to the registry; render() casts it. The
// numbers follow the order of that enum, so reordering it would change the TYPE lines.
const char* type_name(int type) {
  switch (type) {
    case 0: return "counter";
    case 1: return "gauge";
    default: return "histogram";
  }
}

// HELP text escapes backslash and line feed only (a quote is literal there).
std::string escape_help(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// `le` comes apart from the labels because it differs for each bucket of one series. With the
// label rule=a and le 5 the result is {rule="a",le="5"}; with neither, no braces are written.
// Label names go out as they are, only their values are escaped.
void append_labels(std::string& out, const Labels& labels, const std::string* le = nullptr) {
  if (labels.empty() && le == nullptr) return;
  out += '{';
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    out += escape_label_value(value);
    out += '"';
  }
  if (le != nullptr) {
    if (!first) out += ',';
    out += "le=\"";
    out += *le;
    out += '"';
  }
  out += '}';
}

void append_sample(std::string& out, const std::string& name, const Labels& labels, double value,
                   const std::string* le = nullptr) {
  out += name;
  append_labels(out, labels, le);
  out += ' ';
  out += sample_value_text(value);
  out += '\n';
}

}  // namespace

std::string sample_value_text(double v) {
  // NaN and the infinities are handled first because fmt would spell them nan and inf, not as the
  // format wants them.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

std::string escape_label_value(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The array is sized from bounds_, not from the parameter, which has been moved from by then; this
// relies on bounds_ being declared before counts_. make_unique zeroes the counts.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

// Finds the first bound that is not below v, so bounds include their own value: with bounds 1 and
// 5, a 5 lands in slot 1 and a 7 in slot 2, the +Inf slot. This needs ascending bounds.
void Histogram::observe(double v) {
  std::size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  // Only the value's own slot is raised, which keeps an update to two atomic additions; snapshot()
  // does the summing up.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Turns the separate slots into running totals: counts 2, 3, 1 become 2, 5, 6, and the last is the
// number of observations. The slots and the sum are read one by one, so an observe() running
// meanwhile may show in one and not yet in the other.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

MetricsRegistry::Series& MetricsRegistry::series(const std::string& name, const std::string& help,
                                                 Type type, const Labels& labels) {
  Family* family = nullptr;
  for (const auto& f : families_) {
    if (f->name == name) family = f.get();
  }
  // New families go at the end, which gives render() its registration order. They are held by
  // pointer, as the series are, so growth of the vectors moves no object a caller refers to.
  if (family == nullptr) {
    families_.push_back(std::make_unique<Family>(Family{name, help, type, {}, {}}));
    family = families_.back().get();
  } else if (family->type != type || family->help != help || family->read_all) {
    throw std::logic_error("metric " + name + " registered twice with another type or help");
  }
  for (const auto& s : family->series) {
    if (s->labels == labels) return *s;
  }
  // The new series has labels but no value yet. The caller must fill it before releasing mu_,
  // since render() reads the value without a null check.
  family->series.push_back(std::make_unique<Series>());
  family->series.back()->labels = labels;
  return *family->series.back();
}

Counter& MetricsRegistry::counter(const std::string& name, const std::string& help,
                                  const Labels& labels) {
  MutexLock lock(mu_);
  Series& s = series(name, help, Type::kCounter, labels);
  // Created on the first request only; a repeated one gets the same counter with its count intact.
  if (!s.counter) s.counter = std::make_unique<Counter>();
  return *s.counter;
}

Gauge& MetricsRegistry::gauge(const std::string& name, const std::string& help,
                              const Labels& labels) {
  MutexLock lock(mu_);
  Series& s = series(name, help, Type::kGauge, labels);
  // A series is either set or read at scrape time. When a function is already there no gauge is
  // made, and the next line refuses the request.
  if (!s.gauge && !s.read) s.gauge = std::make_unique<Gauge>();
  if (!s.gauge) throw std::logic_error("metric " + name + " is read at scrape time");
  return *s.gauge;
}

void MetricsRegistry::gauge_function(const std::string& name, const std::string& help,
                                     std::function<double()> read, const Labels& labels) {
  MutexLock lock(mu_);
  Series& s = series(name, help, Type::kGauge, labels);
  if (s.gauge) throw std::logic_error("metric " + name + " is set, not read at scrape time");
  // Registering the same name and labels again replaces the earlier function.
  s.read = std::move(read);
}

Histogram& MetricsRegistry::histogram(const std::string& name, const std::string& help,
                                      const std::vector<double>& bounds, const Labels& labels) {
  MutexLock lock(mu_);
  Series& s = series(name, help, Type::kHistogram, labels);
  // The bounds count only when the histogram is created; a later call for the same series gets the
  // existing one with its first bounds.
  if (!s.histogram) s.histogram = std::make_unique<Histogram>(bounds);
  return *s.histogram;
}

void MetricsRegistry::gauge_family_function(const std::string& name, const std::string& help,
                                            std::function<SeriesValues()> read) {
  MutexLock lock(mu_);
  // Stricter than series(): even an identical second registration is refused, because a family has
  // room for one read_all.
  for (const auto& f : families_) {
    if (f->name == name) throw std::logic_error("metric " + name + " registered twice");
  }
  families_.push_back(std::make_unique<Family>(Family{name, help, Type::kGauge, {}, {}}));
  families_.back()->read_all = std::move(read);
}

void MetricsRegistry::counter_family_function(const std::string& name, const std::string& help,
                                              std::function<SeriesValues()> read) {
  MutexLock lock(mu_);
  for (const auto& f : families_) {
    if (f->name == name) throw std::logic_error("metric " + name + " registered twice");
  }
  families_.push_back(std::make_unique<Family>(Family{name, help, Type::kCounter, {}, {}}));
  families_.back()->read_all = std::move(read);
}

std::string MetricsRegistry::render() const {
  MutexLock lock(mu_);
  std::string out;
  for (const auto& f : families_) {
    out += "# HELP " + f->name + ' ' + escape_help(f->help) + '\n';
    out += "# TYPE " + f->name + ' ' + type_name(static_cast<int>(f->type)) + '\n';
    // Such a family stores no series, so its samples come from this one call and the loop below is
    // skipped.
    if (f->read_all) {
      for (const auto& [labels, value] : f->read_all()) append_sample(out, f->name, labels, value);
      continue;
    }
    for (const auto& s : f->series) {
      switch (f->type) {
        case Type::kCounter: append_sample(out, f->name, s->labels, s->counter->value()); break;
        case Type::kGauge:
          append_sample(out, f->name, s->labels, s->read ? s->read() : s->gauge->value());
          break;
        case Type::kHistogram: {
          // One snapshot serves all lines of the histogram, so _count equals the +Inf bucket even
          // while other threads observe.
          const Histogram::Snapshot snap = s->histogram->snapshot();
          const auto& bounds = s->histogram->bounds();
          // Runs one past the bounds for the implied bucket: bounds 0.5 and 1 give le 0.5, 1 and
          // +Inf.
          for (std::size_t i = 0; i <= bounds.size(); ++i) {
            const std::string le = i < bounds.size() ? sample_value_text(bounds[i]) : "+Inf";
            append_sample(out, f->name + "_bucket", s->labels,
                          static_cast<double>(snap.cumulative[i]), &le);
          }
          append_sample(out, f->name + "_sum", s->labels, snap.sum);
          append_sample(out, f->name + "_count", s->labels,
                        static_cast<double>(snap.cumulative.back()));
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace rookwatchd::status
