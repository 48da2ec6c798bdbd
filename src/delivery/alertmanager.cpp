#include "delivery/alertmanager.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <string_view>
#include <thread>
#include <utility>

#include "common/base64.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/logging.h"
#include "common/py_text.h"
#include "corvane/corvane_client.h"
#include "runtime/thread_entry.h"

namespace rookwatchd {
namespace {

using Clock = AlertmanagerClient::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kSeverities[] = {"warning", "critical", "error"};
constexpr seconds kBackoffFirst{1};
constexpr seconds kBackoffMax{60};
constexpr RepeatKind kQueueDrop{spdlog::level::err,
                                "alert dropped from the full Alertmanager queue",
                                "alerts dropped from the full Alertmanager queue"};
// The Alertmanager thread ends this long before the stop deadline, which the daemon's
// join of it comes just before.
constexpr milliseconds kStopReserve{1000};
// Answers longer than this are cut in the log line.
constexpr std::size_t kAnswerLogMax = 200;

// The rule's display name: the definition's, else the record's copy, else the key (an
// error result of a rule without `name` still needs an alertname).
std::string alert_name(const ResultPair& pair) {
  for (const Value* source : {&pair.item.config(), &pair.result}) {
    if (!source->is_object()) continue;
    const char* member = source == &pair.item.config() ? "name" : "rule_name";
    const auto it = source->find(member);
    if (it != source->end() && !it->is_null()) {
      std::string name = render_default(*it);
      if (!name.empty()) return name;
    }
  }
  return pair.item.name;
}

std::string alerts_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " alert" : " alerts");
}

Value labels_of(const Value& alert) {
  if (!alert.is_object()) return Value::object();
  const auto it = alert.find("labels");
  return it != alert.end() && it->is_object() ? *it : Value::object();
}

std::string label(const Value& labels, const char* name) {
  const auto it = labels.find(name);
  return it != labels.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One object's alerts share rule, host and object; severity tells them apart.
std::string object_key(const Value& labels) {
  std::string key = label(labels, "rule");
  for (const char* name : {"host", "object"}) key += '\n' + label(labels, name);
  return key;
}

// "logquery:disk host=web1 object=/var severity=critical", and " resolved" for a
// resolution.
std::string alert_text(const Value& alert, std::chrono::system_clock::time_point now) {
  const Value labels = labels_of(alert);
  return label(labels, "rule") + " host=" + label(labels, "host") +
         " object=" + label(labels, "object") + " severity=" + label(labels, "severity") +
         (alertmanager_fires(alert, now) ? "" : " resolved");
}

}  // namespace

const char* alertmanager_severity(long long rc) {
  if (rc == 1) return "warning";
  if (rc == 2) return "critical";
  return "error";
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  const long long frac = ((ms % 1000) + 1000) % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%.*s.%03lldZ", static_cast<int>(n), buf, frac);
  return out;
}

Value alertmanager_alerts(const ResultPair& pair, long long rc,
                          std::chrono::system_clock::time_point result_time,
                          std::chrono::system_clock::time_point now,
                          const std::optional<std::string>& link) {
  // Host and object as the receiver's event has them, so both outputs name an object
  // alike.
  Value labels = Value::object();
  labels["alertname"] = alert_name(pair);
  labels["rule"] = pair.item.name;
  labels["host"] = render_default_field(pair.result, "alert_hostname", "None");
  labels["object"] = render_default_field(pair.result, "alert_object", "None");
  Value annotations = Value::object();
  annotations["summary"] = render_default_field(pair.result, "rc_text", "None");
  if (link) annotations["search"] = *link;
  const std::string starts = rfc3339(result_time);
  const std::string resolved = rfc3339(std::max(now, result_time));
  const char* firing = rc == 0 ? nullptr : alertmanager_severity(rc);

  Value alerts = Value::array();
  for (const char* severity : kSeverities) {
    Value alert = Value::object();
    alert["labels"] = labels;
    alert["labels"]["severity"] = severity;
    alert["annotations"] = annotations;
    if (link) alert["generatorURL"] = *link;
    alert["startsAt"] = starts;
    const bool fires = firing != nullptr && std::string_view(firing) == severity;
    if (!fires) {
      alert["endsAt"] = resolved;
    } else if (rc == 1 || rc == 2) {
      alert["endsAt"] = rfc3339(result_time + kAlertmanagerFiringHorizon);
    }
    // An error alert (a failed search) has no rc 0 to end it: it is raised again at every
    // pass while the failure lasts, so without endsAt Alertmanager lets it end by itself
    // (resolve_timeout) once the passes stop raising it.
    // The firing alert first: a reader of the list sees what happened before what it
    // ended.
    if (fires) {
      alerts.insert(alerts.begin(), std::move(alert));
    } else {
      alerts.push_back(std::move(alert));
    }
  }
  return alerts;
}

bool alertmanager_fires(const Value& alert, std::chrono::system_clock::time_point now) {
  if (!alert.is_object()) return false;
  const auto ends = alert.find("endsAt");
  if (ends == alert.end() || !ends->is_string()) return true;
  // The text form sorts like the times it gives.
  return ends->get<std::string>() > rfc3339(now + kAlertmanagerFiringHorizon / 2);
}

AlertmanagerOptions alertmanager_options(const Value& document, Logger logger) {
  AlertmanagerOptions options;
  const Value& section = document.at("alertmanager");
  options.url = section.at("url").get<std::string>();
  for (auto [name, field] :
       {std::pair{"username", &options.username}, std::pair{"password", &options.password}}) {
    if (const auto it = section.find(name); it != section.end() && it->is_string()) {
      *field = it->get<std::string>();
    }
  }
  if (const auto it = section.find("timeout"); it != section.end() && it->is_number()) {
    options.timeout = milliseconds(static_cast<long long>(it->get<double>() * 1000));
  }
  if (const auto it = section.find("resend_interval"); it != section.end() && it->is_number()) {
    options.resend_interval = seconds(static_cast<long long>(it->get<double>()));
  }
  const auto alerting = document.find("alerting");
  if (alerting != document.end() && alerting->is_object()) {
    if (const auto it = alerting->find("spool_max"); it != alerting->end() && it->is_number()) {
      options.spool_max = static_cast<std::size_t>(std::max(0.0, it->get<double>()));
    } else {
      options.spool_max = kCorvaneSpoolMaxDefault;
    }
  }
  options.logger = std::move(logger);
  return options;
}

AlertmanagerClient::AlertmanagerClient(AlertmanagerOptions options)
    : options_(std::move(options)), drop_run_(options_.drop_summary_every) {
  std::string base = options_.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  post_url_ = base + "/api/v2/alerts";
  endpoint_ = printable_url(post_url_);
  headers_.emplace_back("Content-Type", "application/json");
  if (options_.username && options_.password) {
    headers_.emplace_back("Authorization",
                          "Basic " + base64(*options_.username + ":" + *options_.password));
  }
}

void AlertmanagerClient::add(const Value& alerts) {
  if (!alerts.is_array() || alerts.empty()) return;
  waiting_.push_back(alerts);
  if (failing_) trim();
}

std::optional<Clock::time_point> AlertmanagerClient::next_due() const {
  if (waiting_.empty()) return std::nullopt;
  return due_;
}

void AlertmanagerClient::run_due(Clock::time_point limit) {
  sum_up_drops(false);
  while (!waiting_.empty() && Clock::now() >= due_ && Clock::now() < limit) {
    if (!post_batch(limit)) return;
  }
}

bool AlertmanagerClient::post_batch(Clock::time_point limit) {
  // Whole lists, so an object's firing and resolved alerts travel together.
  std::size_t n = 0;
  Value batch = Value::array();
  std::vector<std::size_t> owners;  // the list of each alert of the batch
  for (; n < waiting_.size(); ++n) {
    if (n > 0 && batch.size() + waiting_[n].size() > kAlertmanagerMaxBatch) break;
    for (const Value& a : waiting_[n]) {
      batch.push_back(a);
      owners.push_back(n);
    }
  }
  Answer answer = post(batch, limit);
  switch (answer.kind) {
    case Answer::Kind::kTaken:
      waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
      delivered();
      return true;
    case Answer::Kind::kRefused: return split(n, batch, std::move(owners), answer.text, limit);
    case Answer::Kind::kFailed: break;
  }
  failed(answer.text);
  return false;
}

AlertmanagerClient::Answer AlertmanagerClient::post(const Value& alerts, Clock::time_point limit) {
  const std::string body = to_json_text(alerts);
  milliseconds timeout = options_.timeout;
  if (limit != Clock::time_point::max()) {
    timeout = std::min(timeout, std::chrono::ceil<milliseconds>(limit - Clock::now()));
  }
  ++posts_;
  try {
    const HttpResponse response =
        http_.request(HttpMethod::kPost, post_url_, headers_, body, timeout);
    if (response.status == 200) return {Answer::Kind::kTaken, {}};
    // Alertmanager refuses what it cannot read; sent again it would be refused again.
    if (response.status == 400)
      return {Answer::Kind::kRefused, clipped(response.body, kAnswerLogMax)};
    return {Answer::Kind::kFailed, "status " + std::to_string(response.status) + ": " +
                                       clipped(response.body, kAnswerLogMax)};
  } catch (const Error& e) {
    return {Answer::Kind::kFailed, e.what()};
  }
}

// Alertmanager's answer to a refused batch names what is wrong ("start time must be
// before end time"), not which alert, and with it the valid alerts may or may not have
// been taken. Halves are posted in order, depth first, so what is delivered keeps its
// order; a part refused alone is dropped with its own answer.
bool AlertmanagerClient::split(std::size_t lists, const Value& batch,
                               std::vector<std::size_t> owners, const std::string& answer,
                               Clock::time_point limit) {
  struct Part {
    std::size_t begin;
    std::size_t end;
    std::optional<std::string> refusal;  // empty until posted
  };
  std::deque<Part> parts{{0, batch.size(), answer}};
  std::vector<bool> settled(batch.size(), false);
  std::size_t posts = 0;
  std::size_t taken = 0;
  std::size_t refused = 0;
  std::optional<std::string> failure;
  const auto wall = std::chrono::system_clock::now();
  while (!parts.empty()) {
    Part part = parts.front();
    if (!part.refusal) {
      if (posts == kAlertmanagerSplitPosts || Clock::now() >= limit) break;
      ++posts;
      Value alerts = Value::array();
      for (std::size_t i = part.begin; i < part.end; ++i) alerts.push_back(batch[i]);
      Answer reply = post(alerts, limit);
      if (reply.kind == Answer::Kind::kFailed) {
        failure = std::move(reply.text);
        break;
      }
      if (reply.kind == Answer::Kind::kTaken) {
        parts.pop_front();
        std::fill(settled.begin() + static_cast<std::ptrdiff_t>(part.begin),
                  settled.begin() + static_cast<std::ptrdiff_t>(part.end), true);
        taken += part.end - part.begin;
        delivered();
        continue;
      }
      part.refusal = std::move(reply.text);
    }
    parts.pop_front();
    if (part.end - part.begin == 1) {
      options_.logger->error("Alertmanager {} refused the alert {}: status 400: {}; dropped",
                             endpoint_, alert_text(batch[part.begin], wall), *part.refusal);
      settled[part.begin] = true;
      ++refused;
      continue;
    }
    const std::size_t middle = part.begin + (part.end - part.begin) / 2;
    parts.push_front({middle, part.end, std::nullopt});
    parts.push_front({part.begin, middle, std::nullopt});
  }

  std::size_t left = 0;
  for (const bool done : settled) left += done ? 0 : 1;
  refused_ += refused;
  if (left > 0 && !failure && Clock::now() < limit) {
    // The posts are spent: what is left holds refused alerts not yet found. The firing
    // and the recent resolutions among them are sent again at the next resend.
    options_.logger->error(
        "Alertmanager {} refused {} together (status 400: {}): {} delivered, {} refused alone, "
        "{} not told apart within {} posts and dropped",
        endpoint_, alerts_text(batch.size()), answer, taken, refused, left,
        kAlertmanagerSplitPosts);
    refused_ += left;
    left = 0;
  } else if (left == 0 && batch.size() > 1) {
    options_.logger->info(
        "Alertmanager {} refused {} together: {} delivered and {} refused in {} "
        "more posts",
        endpoint_, alerts_text(batch.size()), taken, refused, posts);
  }
  // Whatever is not settled waits again in its own list, in the first place.
  std::vector<Value> rest(lists, Value::array());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (left > 0 && !settled[i]) rest[owners[i]].push_back(batch[i]);
  }
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(lists));
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
    if (!it->empty()) waiting_.push_front(std::move(*it));
  }
  if (failure) {
    failed(*failure);
    return false;
  }
  return left == 0;
}

void AlertmanagerClient::delivered() {
  sum_up_drops(true);
  if (failing_) options_.logger->info("Alertmanager delivery to {} works again", endpoint_);
  failing_ = false;
  backoff_ = seconds(0);
  due_ = Clock::time_point::min();
}

void AlertmanagerClient::failed(const std::string& cause) {
  failing_ = true;
  backoff_ = backoff_ == seconds(0) ? kBackoffFirst : std::min(backoff_ * 2, kBackoffMax);
  due_ = Clock::now() + backoff_;
  trim();
  options_.logger->error("Alertmanager delivery to {} failed: {}; {} waiting, next attempt in {} s",
                         endpoint_, cause, alerts_text(waiting_.size()), backoff_.count());
}

void AlertmanagerClient::trim() {
  while (waiting_.size() > options_.spool_max) {
    // The first alert of a list is the one that fires, if any.
    const Value& first = waiting_.front().front();
    const Value labels = first.value("labels", Value::object());
    const bool fires = alertmanager_fires(first, std::chrono::system_clock::now());
    ++dropped_;
    if (drop_run_.note(kQueueDrop)) {
      options_.logger->error(
          "Alertmanager queue full ({} alerts): dropped the oldest, {} host={} object={} {}; {} "
          "dropped so far",
          options_.spool_max, labels.value("rule", ""), labels.value("host", ""),
          labels.value("object", ""),
          fires ? "severity=" + labels.value("severity", "") : std::string("resolved"), dropped_);
    } else {
      sum_up_drops(false);
    }
    waiting_.pop_front();
  }
}

void AlertmanagerClient::sum_up_drops(bool run_ended) {
  const std::size_t dropped = drop_run_.count();
  for (const RepeatSummary& s : drop_run_.due(run_ended)) {
    options_.logger->log(s.level, "{}; {} dropped since the last delivery", s.line,
                         count_text(dropped));
  }
}

void AlertmanagerClient::end_drop_run() { sum_up_drops(true); }

void AlertmanagerResends::note(const Value& alerts, Clock::time_point now,
                               std::chrono::system_clock::time_point wall) {
  if (!alerts.is_array()) return;
  // Resolutions first: a list that fires critical for an object that fired warning
  // resolves the warning, which must be seen as the one that fired before.
  for (const Value& a : alerts) {
    if (alertmanager_fires(a, wall)) continue;
    const Value labels = labels_of(a);
    const std::string key = object_key(labels);
    const auto it = firing_.find(key);
    if (it == firing_.end() ||
        label(labels_of(it->second), "severity") != label(labels, "severity")) {
      continue;
    }
    resolved_[key][label(labels, "severity")] = Resolution{a, now};
    firing_.erase(it);
  }
  for (const Value& a : alerts) {
    if (!alertmanager_fires(a, wall)) continue;
    const Value labels = labels_of(a);
    const std::string key = object_key(labels);
    firing_[key] = a;
    if (const auto it = resolved_.find(key); it != resolved_.end()) {
      it->second.erase(label(labels, "severity"));
      if (it->second.empty()) resolved_.erase(it);
    }
  }
}

std::vector<Value> AlertmanagerResends::due(Clock::time_point now,
                                            std::chrono::system_clock::time_point wall) {
  std::map<std::string, Value> lists;
  for (auto& [key, alert] : firing_) {
    // An error alert has no endsAt: every failing pass raises it again.
    if (!alert.contains("endsAt")) continue;
    alert["endsAt"] = rfc3339(wall + kAlertmanagerFiringHorizon);
    lists[key] = Value::array({alert});
  }
  for (auto it = resolved_.begin(); it != resolved_.end();) {
    for (auto r = it->second.begin(); r != it->second.end();) {
      if (now - r->second.at >= kAlertmanagerResolvedResend) {
        r = it->second.erase(r);
        continue;
      }
      Value& list = lists[it->first];
      if (list.is_null()) list = Value::array();
      list.push_back(r->second.alert);
      ++r;
    }
    it = it->second.empty() ? resolved_.erase(it) : std::next(it);
  }
  std::vector<Value> out;
  out.reserve(lists.size());
  for (auto& [key, list] : lists) out.push_back(std::move(list));
  return out;
}

std::size_t AlertmanagerResends::firing() const {
  return static_cast<std::size_t>(std::count_if(
      firing_.begin(), firing_.end(), [](const auto& f) { return f.second.contains("endsAt"); }));
}

std::size_t AlertmanagerResends::resolved() const {
  std::size_t n = 0;
  for (const auto& [key, severities] : resolved_) n += severities.size();
  return n;
}

namespace {

class AlertmanagerLoop {
 public:
  explicit AlertmanagerLoop(Config& config)
      : config_(config), client_(alertmanager_options(config.daemon_config, config.logger)) {}

  void run() {
    config_.logger->info("Alertmanager output to {}", client_.endpoint());
    while (!config_.alerts_done() && Clock::now() < limit()) step();
    finish();
  }

 private:
  // The stop as this loop sees it; max() until the daemon stops.
  Clock::time_point limit() const {
    const auto stop = config_.stop_deadline();
    return stop == Clock::time_point::max() ? stop : stop - kStopReserve;
  }

  // Takes what is queued (waiting at most `wait` for the first, then the batch window
  // for the rest) and posts what is due.
  void step() {
    Clock::duration wait = config_.exit_requested()
                               ? Clock::duration(milliseconds(250))
                               : Clock::duration(seconds(kQueueTakeTimeoutSecs));
    for (const auto at : {client_.next_due(), std::optional(next_resend_)}) {
      if (at) wait = std::min(wait, std::max<Clock::duration>(*at - Clock::now(), {}));
    }
    if (auto first = config_.alertmanager_queue.take(std::chrono::ceil<milliseconds>(wait))) {
      take_list(*first);
      config_.alertmanager_queue.task_done();
      const auto window_end = Clock::now() + kAlertmanagerBatchWindow;
      while (client_.waiting() * std::size(kSeverities) < kAlertmanagerMaxBatch) {
        const auto left = window_end - Clock::now();
        if (left <= Clock::duration::zero()) break;
        auto more = config_.alertmanager_queue.take(std::chrono::ceil<milliseconds>(left));
        if (!more) break;
        take_list(*more);
        config_.alertmanager_queue.task_done();
      }
    }
    resend_if_due();
    client_.run_due(limit());
  }

  void take_list(const Value& alerts) {
    resends_.note(alerts, Clock::now(), std::chrono::system_clock::now());
    client_.add(alerts);
  }

  // Behind a backlog the alerts are already on their way; a resend would only crowd the
  // bound.
  void resend_if_due() {
    const auto now = Clock::now();
    if (now < next_resend_) return;
    next_resend_ = now + client_.resend_interval();
    if (client_.waiting() > 0) return;
    const std::size_t firing = resends_.firing();
    const std::vector<Value> lists = resends_.due(now, std::chrono::system_clock::now());
    if (lists.empty()) return;
    for (const Value& list : lists) client_.add(list);
    config_.logger->debug("Alertmanager: sending {} firing and {} resolved again",
                          alerts_text(firing), resends_.resolved());
  }

  // The alert thread has ended: what it queued gets its tries while the stop allows.
  void finish() {
    while (auto item = config_.alertmanager_queue.take(milliseconds(0))) {
      take_list(*item);
      config_.alertmanager_queue.task_done();
    }
    client_.retry_now();
    while (client_.waiting() > 0 && Clock::now() < limit()) {
      client_.run_due(limit());
      const auto due = client_.next_due();
      if (!due) break;
      std::this_thread::sleep_until(std::min({*due, limit(), Clock::now() + milliseconds(250)}));
      if (limit() == Clock::time_point::max()) break;  // nobody stops it: no last tries
    }
    client_.end_drop_run();
    if (client_.waiting() > 0) {
      config_.logger->error("{} for Alertmanager {} undelivered at the stop and lost",
                            alerts_text(client_.waiting()), client_.endpoint());
    }
  }

  Config& config_;
  AlertmanagerClient client_;
  AlertmanagerResends resends_;
  Clock::time_point next_resend_ = Clock::now() + client_.resend_interval();
};

}  // namespace

void alertmanager_thread(Config& config) {
  guarded_thread(config, "Alertmanager thread", [&] {
    config.logger->info("[tid={}] Alertmanager thread started", current_thread_id());
    AlertmanagerLoop(config).run();
  });
}

}  // namespace rookwatchd
