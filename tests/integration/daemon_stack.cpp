/*
 * Sets up everything a daemon talks to and runs one or more daemons against it. The constructor
 * starts the Redis servers, a search double and an alert receiver on addresses of one loopback
 * block, then builds a configuration from their hosts and ports. start() and start_peer() write
 * that configuration to a shared temporary directory and launch the processes. Tests put rules
 * into the check store and read the results from three sides: the daemons' logs, the receiver's
 * records and the state store. The two expect_ methods compare these object by object, so they
 * belong after the daemons have settled.
 */
#include "daemon_stack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <regex>
#include <stdexcept>
#include <thread>

#include "alert_record.h"
#include "corvane/corvane_client.h"
#include "corvane/corvane_event.h"
#include "statetracker/state_tracker.h"
#include "stores/store_redis.h"
#include "test_certs.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;

// Loopback addresses no other test process uses at the same time: the process id picks
// the block.
std::string address_block() { return loopback_block(); }

// Seconds since the Unix epoch, with a fraction. A steady clock would not do for seed_state(),
// because its zero point is arbitrary.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The last octets are fixed: 1 for checks, 2 for a separate state store, 3 for the receiver, 4 for
// the search double, and 5 to 7 for the cluster. The servers have to exist before the
// configuration is built, since it asks them for their hosts and ports.
DaemonStack::DaemonStack(StackOptions options)
    : options_(std::move(options)), base_(address_block()) {
  check_redis_ = std::make_unique<RedisServer>(base_ + "1", 6379);
  if (options_.separate_state_store)
    state_redis_ = std::make_unique<RedisServer>(base_ + "2", 6379);
  if (options_.state_store_cluster) {
    state_cluster_ = std::make_unique<RedisCluster>(
        std::vector<std::string>{base_ + "5", base_ + "6", base_ + "7"});
  }
  SearchDoubleOptions search_options;
  search_options.host = base_ + "4";
  search_ = std::make_unique<SearchDouble>(search_options);

  receiver_host_ = base_ + "3";
  // Issued for the very address the receiver listens on, so that a client checking the name finds
  // a match. The daemons learn of the authority through SSL_CERT_FILE when they are started.
  const IssuedCert cert = server_cert_for(receiver_host_);
  AlertReceiverOptions receiver_options;
  receiver_options.host = receiver_host_;
  receiver_options.port = kCorvanePort;
  receiver_options.certfile = cert.cert;
  receiver_options.keyfile = cert.key;
  receiver_options.close_after = options_.receiver_close_after;
  receiver_options.stall_after = options_.receiver_stall_after;
  receiver_options.rcvbuf = options_.receiver_rcvbuf;
  receiver_ = std::make_unique<AlertReceiver>(receiver_options);
  // The receiver is created even when the test wants it down, because alerts() and
  // wait_for_alerts() use the pointer without a check.
  if (!options_.start_receiver) receiver_->stop();

  dir_ = std::make_unique<TempDir>();
  config_ = Value{
      {"check_store", {{"host", check_redis_->host()}, {"prefix", kCheckPrefix}}},
      {"state_store", {{"host", state_store_options().host}, {"prefix", kStatePrefix}}},
      {"alerting",
       {{"host", receiver_host_},
        {"ssl_cert", test_certs().client_cert},
        {"ssl_key", test_certs().client_key}}},
      {"metrics",
       {{"host", "127.0.0.1"}, {"port", 8086}, {"dbname", "metrics"}, {"write_uri", "/write"}}},
      {"elasticsearch",
       {{"hostname", search_->host()},
        {"port", search_->port()},
        {"timestamp_field", "@timestamp"},
        {"timeout", 10}}},
      {"tuning",
       {{"worker_threads", options_.workers},
        {"check_interval", options_.check_interval},
        {"expiry_feed_interval", options_.expiry_feed_interval}}},
      {"logging", {{"level", options_.log_level}}},
  };
  // Merge-patch rules apply: objects are merged member by member, null removes a member, and
  // anything else replaces it. {"tuning": {"worker_threads": 4}} thus leaves check_interval alone.
  config_.merge_patch(options_.config_patch);
}

// The cluster wins if there is one, then the separate server; otherwise the state shares the check
// server and only the prefix keeps the two apart. For a cluster just the first node is named.
RedisStoreOptions DaemonStack::state_store_options() const {
  RedisStoreOptions o;
  const RedisServer& single = state_redis_ ? *state_redis_ : *check_redis_;
  o.host = state_cluster_ ? state_cluster_->host(0) : single.host();
  o.port = state_cluster_ ? state_cluster_->port(0) : single.port();
  o.prefix = kStatePrefix;
  return o;
}

DaemonStack::~DaemonStack() {
  // The daemons go first, so they never see their servers vanish.
  peers_.clear();
  daemon_.reset();
}

// The patch goes into a copy, so it affects this peer alone. Each peer has its own file, the first
// being rookwatchd-peer1.json. The returned reference stays valid as more peers are added, because
// the vector holds pointers.
DaemonProcess& DaemonStack::start_peer(const Value& config_patch) {
  Value config = config_;
  config.merge_patch(config_patch);
  const std::string file =
      dir_->write("rookwatchd-peer" + std::to_string(peers_.size() + 1) + ".json", config.dump(2));
  DaemonProcess::Options o;
  o.args = {"--config", file};
  o.env = options_.env;
  // Set after the test's own variables have been copied, so it replaces any value given there.
  o.env["SSL_CERT_FILE"] = test_certs().ca_cert;
  o.cwd = dir_->path();
  peers_.push_back(std::make_unique<DaemonProcess>(o));
  return *peers_.back();
}

std::vector<DaemonProcess*> DaemonStack::peers() {
  std::vector<DaemonProcess*> out;
  for (auto& p : peers_) out.push_back(p.get());
  return out;
}

void DaemonStack::put_rule(const std::string& name, const Value& rule) {
  const std::string reply =
      check_redis_->cli({"SET", std::string(kCheckPrefix) + ":logquery:" + name, rule.dump()});
  if (reply != "OK") throw std::runtime_error("cannot store rule " + name + ": " + reply);
}

// The reply is ignored: deleting a rule that is not there does no harm.
void DaemonStack::delete_rule(const std::string& name) {
  check_redis_->cli({"DEL", std::string(kCheckPrefix) + ":logquery:" + name});
}

Value DaemonStack::query_rule(const std::string& name, const std::string& index) {
  return Value{{"name", name},
               {"type", "query"},
               {"index", index},
               {"query", "*"},
               {"searchtime", "-15m"},
               {"aggrs", {{"aname", "host"}}},
               {"alert_object", name},
               {"warning", 0},
               {"critical", 0},
               {"parse_enabled", 0},
               {"messages", {{"normal", "ok"}, {"warning", "seen on {alert_hostname}"}}}};
}

// Each level has a message of its own, so the text of an alert shows the level it was made for.
Value DaemonStack::aggregate_rule(const std::string& name, const std::string& index) {
  return Value{{"name", name},
               {"type", "aggregate"},
               {"index", index},
               {"query", "*"},
               {"searchtime", "-15m"},
               {"aggrs", {{"aname", "hosts"}, {"atype", "terms"}, {"field", "host"}}},
               {"alert_object", name},
               {"warning", 2},
               {"critical", 5},
               {"messages",
                {{"normal", "{measure} on {alert_hostname}"},
                 {"warning", "{measure} on {alert_hostname} (warning)"},
                 {"critical", "{measure} on {alert_hostname} (critical)"}}}};
}

// Writes through the real StateTracker, but with a clock stopped `idle_seconds` ago: with 600, the
// record looks as if it was last touched ten minutes earlier. `data` must be an object; without an
// "rc" member the state is 0.
void DaemonStack::seed_state(const std::string& objid, const Value& data, double idle_seconds) {
  const double at = wall_now() - idle_seconds;
  StateTracker tracker(std::make_unique<RedisStore>(state_store_options()), [at] { return at; });
  tracker.add(objid, data.value("rc", Value(0)), data);
}

// Records are fetched one by one, so while a daemon is writing, the map is not a picture of a
// single moment.
std::map<std::string, Value> DaemonStack::state_records() {
  RedisStore store(state_store_options());
  std::map<std::string, Value> records;
  for (const std::string& id : store.keys("logquery")) records[id] = store.get(id);
  return records;
}

// A daemon ended by stop() still counts as running here, because its object is kept; restart()
// clears it first. The file is written anew from config_ each time, which undoes an earlier
// rewrite_config_file().
DaemonProcess& DaemonStack::start() {
  if (daemon_) throw std::runtime_error("the daemon runs already");
  const std::string file = dir_->write("rookwatchd.json", config_.dump(2));
  DaemonProcess::Options o;
  o.args = {"--config", file};
  o.env = options_.env;
  o.env["SSL_CERT_FILE"] = test_certs().ca_cert;
  o.cwd = dir_->path();
  daemon_ = std::make_unique<DaemonProcess>(o);
  return *daemon_;
}

void DaemonStack::rewrite_config_file(const std::string& text) {
  dir_->write("rookwatchd.json", text);
}

// An empty result means either that there was no daemon or that it did not exit in time. The
// process object is kept, so its log can still be read afterwards.
std::optional<int> DaemonStack::stop(int signal, std::chrono::milliseconds timeout) {
  if (!daemon_) return std::nullopt;
  daemon_->send_signal(signal);
  return daemon_->wait_exit(timeout);
}

// A daemon that does not stop is left in place and no new one is started. After a restart the old
// log is gone with its object, and references returned by start() before are no longer valid.
std::optional<int> DaemonStack::restart() {
  const std::optional<int> status = stop();
  if (!status) return status;
  daemon_.reset();
  start();
  return status;
}

// Looks at the main daemon only, not at the peers, and gives false at once when there is none.
bool DaemonStack::wait_for_log(const std::string& pattern, size_t count,
                               std::chrono::milliseconds timeout) {
  return daemon_ && daemon_->wait_for_count(std::regex(pattern), count, timeout);
}

// The pass line is logged at DEBUG, so the daemon needs that level for this to succeed.
bool DaemonStack::wait_for_passes(size_t passes, std::chrono::milliseconds timeout) {
  return wait_for_log("Pass queued [0-9]+ rules", passes, timeout);
}

std::vector<ReceivedAlert> DaemonStack::alerts() const {
  std::vector<ReceivedAlert> alerts;
  for (const AlertReceiver::Record& r : receiver_->received()) {
    ReceivedAlert a;
    a.connection = r.connection;
    AlertRecordFields f = decode_alert_record(r.bytes);
    a.rc = f.rc;
    a.timestamp = f.timestamp;
    a.host = std::move(f.host);
    a.object = std::move(f.object);
    a.data = std::move(f.data);
    alerts.push_back(std::move(a));
  }
  return alerts;
}

bool DaemonStack::wait_for_alerts(size_t count, std::chrono::milliseconds timeout) const {
  return receiver_->wait_for_records(count, timeout);
}

namespace {

// The state changes one daemon logged, each with its line's time stamp
// ("YYYY-MM-DD HH:MM:SS,mmm").
std::vector<std::pair<std::string, LoggedChange>> stamped_changes(DaemonProcess& daemon) {
  // Takes the object id and the new rc: "x:web1:disk state changed(1st) rc=2" gives x:web1:disk
  // and 2. The "(1st)" and a closing remark in brackets may be absent.
  static const std::regex change(
      R"(rookwatchd - (.+) state changed(?:\(1st\))? rc=(-?[0-9]+)(?: \(.*\))?$)");
  static const std::regex expiry(R"(rookwatchd - Expiring objid (.+) last_touched=)");
  std::vector<std::pair<std::string, LoggedChange>> changes;
  for (const std::string& line : daemon.err_lines()) {
    std::smatch m;
    // std::regex recurses once per character `.+` takes: only lines of the two kinds
    // are matched, and debug lines of kilobytes never are.
    const bool is_change = line.find(" state changed") != std::string::npos;
    const bool is_expiry = line.find(" - Expiring objid ") != std::string::npos;
    if (!is_change && !is_expiry) continue;
    if (is_change && std::regex_search(line, m, change)) {
      // The first 23 characters are the time stamp, milliseconds included.
      changes.emplace_back(line.substr(0, 23), LoggedChange{m[1].str(), std::stoll(m[2].str())});
    } else if (std::regex_search(line, m, expiry)) {
      // An expiry line carries no rc; it is counted as a change to 0.
      changes.emplace_back(line.substr(0, 23), LoggedChange{m[1].str(), 0});
    }
  }
  return changes;
}

}  // namespace

std::vector<LoggedChange> DaemonStack::logged_changes() {
  std::vector<DaemonProcess*> daemons = peers();
  if (daemon_) daemons.insert(daemons.begin(), daemon_.get());
  // Merged by time stamp, each daemon's own lines keeping their order.
  std::vector<std::pair<std::string, LoggedChange>> all;
  for (DaemonProcess* d : daemons) {
    std::vector<std::pair<std::string, LoggedChange>> own = stamped_changes(*d);
    all.insert(all.end(), own.begin(), own.end());
  }
  // The stamps have a fixed width, so comparing them as text orders them by time. The sort has to
  // be stable: lines of the same millisecond would otherwise lose the order in which one daemon
  // logged them.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LoggedChange> changes;
  for (auto& [stamp, change] : all) changes.push_back(std::move(change));
  return changes;
}

std::vector<LoggedChange> DaemonStack::logged_changes(DaemonProcess& daemon) {
  std::vector<LoggedChange> changes;
  for (auto& [stamp, change] : stamped_changes(daemon)) changes.push_back(std::move(change));
  return changes;
}

void DaemonStack::expect_every_change_alerted_once_in_order() {
  const std::vector<LoggedChange> changes = logged_changes();
  const std::vector<ReceivedAlert> received = alerts();
  std::map<std::string, std::vector<long long>> logged;  // objid -> rc in order
  for (const LoggedChange& c : changes) logged[c.objid].push_back(c.rc);

  // The strict comparison demands something in front of the tail, so an id made up of the tail
  // alone does not match.
  const auto ends_with = [](const std::string& text, const std::string& tail) {
    return text.size() > tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  // A record's host field holds 64 bytes: a full one may be the start of a longer host.
  const auto tells = [&](const std::string& objid, const ReceivedAlert& a) {
    if (ends_with(objid, ":" + a.host + ":" + a.object)) return true;
    if (a.host.size() < corvane_wire::kHostnameWidth || !ends_with(objid, ":" + a.object))
      return false;
    // Cuts ":" and the object off the end, then looks for the shortened host after a colon in what
    // is left. The rest of the longer host may follow it.
    return objid.substr(0, objid.size() - a.object.size() - 1).find(":" + a.host) !=
           std::string::npos;
  };
  auto alerted_for = [&](const std::string& objid) {
    std::vector<long long> rcs;
    for (const ReceivedAlert& a : received) {
      if (tells(objid, a)) rcs.push_back(a.rc);
    }
    return rcs;
  };
  for (const auto& [objid, rcs] : logged) {
    // Comparing the whole sequences catches a lost, a repeated and a misplaced alert alike.
    EXPECT_EQ(alerted_for(objid), rcs) << "alerts received for " << objid;
  }
  for (const auto& [objid, record] : state_records()) {
    if (logged.count(objid) == 0) continue;  // seeded by the test and left alone
    const std::vector<long long> rcs = alerted_for(objid);
    ASSERT_FALSE(rcs.empty()) << objid << " is stored but was never alerted";
    // The stored state has to agree with the last alert sent. A record without "state" yields
    // null, which equals no number and so fails.
    EXPECT_EQ(record.value("state", Value()), rcs.back()) << objid;
  }
}

namespace {

// Whether `groups` (one object's rc values per connection, in connection order) joined
// after `acc`, each dropping a head of at most `max_repeated` values that repeats the
// tail of what came before, can give `logged`; adds the values dropped to `repeated`.
bool joins_to(const std::vector<long long>& acc, const std::vector<std::vector<long long>>& groups,
              std::size_t next, std::size_t max_repeated, const std::vector<long long>& logged,
              std::size_t* repeated) {
  // All groups are used up, so the joined values have to equal the log exactly, with none missing
  // at the end.
  if (next == groups.size()) return acc == logged;
  const std::vector<long long>& g = groups[next];
  // Tries each possible overlap, smallest first, and backtracks when the rest does not fit. With
  // groups {0, 1} and {1, 2} and the log {0, 1, 2}, k = 0 gives four values and is given up; k = 1
  // drops the repeated 1 and fits.
  for (std::size_t k = 0; k <= std::min({max_repeated, g.size(), acc.size()}); ++k) {
    if (!std::equal(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(k),
                    acc.end() - static_cast<std::ptrdiff_t>(k))) {
      continue;
    }
    std::vector<long long> joined = acc;
    joined.insert(joined.end(), g.begin() + static_cast<std::ptrdiff_t>(k), g.end());
    // The joined list never gets shorter further on, so this branch cannot succeed any more.
    if (joined.size() > logged.size()) continue;
    // Counted apart from *repeated, so that a branch that fails leaves nothing behind in the
    // total.
    std::size_t more = 0;
    if (joins_to(joined, groups, next + 1, max_repeated, logged, &more)) {
      *repeated += k + more;
      return true;
    }
  }
  return false;
}

}  // namespace

void DaemonStack::expect_every_change_alerted_in_order(std::size_t max_repeated,
                                                       std::size_t* repeated) {
  *repeated = 0;
  const std::vector<LoggedChange> changes = logged_changes();
  const std::vector<ReceivedAlert> received = alerts();
  std::map<std::string, std::vector<long long>> logged;
  for (const LoggedChange& c : changes) logged[c.objid].push_back(c.rc);
  for (const auto& [objid, rcs] : logged) {
    // The map sorts by connection number, which gives joins_to() its groups in connection order.
    std::map<int, std::vector<long long>> by_connection;
    for (const ReceivedAlert& a : received) {
      const std::string tail = ":" + a.host + ":" + a.object;
      if (objid.size() > tail.size() &&
          objid.compare(objid.size() - tail.size(), tail.size(), tail) == 0) {
        by_connection[a.connection].push_back(a.rc);
      }
    }
    std::vector<std::vector<long long>> groups;
    for (auto& [connection, got] : by_connection) groups.push_back(std::move(got));
    std::size_t here = 0;
    // An object with logged changes but no alerts has no groups; the empty list then differs from
    // the log and the check fails.
    EXPECT_TRUE(joins_to({}, groups, 0, max_repeated, rcs, &here))
        << "alerts received for " << objid
        << " per connection: " << ::testing::PrintToString(groups) << ", logged "
        << ::testing::PrintToString(rcs);
    *repeated += here;
  }
}

// The main daemon's standard error only; the peers' output is not included.
std::string DaemonStack::diagnostics() { return daemon_ ? daemon_->err_text() : std::string(); }

}  // namespace rookwatchd::testing
