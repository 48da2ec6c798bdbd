// DaemonStack: the whole daemon as operators run it, for fault tests. A real
// redis-server for the check store (and, when asked, another for the state store), the
// search-service double, the TLS alert receiver on port 5011, and build/rookwatchd with
// a generated configuration, all on loopback addresses of this test process's own, so
// tests run side by side.
//
// The helpers read what must arrive and what must be stored: the receiver's records
// decoded, the state store's records decoded, and the daemon's own account of every
// state change (its "state changed" and "Expiring objid" lines), so a test can assert
// the delivery invariant: every state change recorded in the state store has its alert
// received, once, in order per object.
//
// One thread at a time may use an object. Throws std::runtime_error when a part cannot
// be started.
#pragma once

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alert_receiver.h"
#include "common/value.h"
#include "daemon_process.h"
#include "redis_cluster.h"
#include "redis_server.h"
#include "search_double.h"
#include "stores/redis_settings.h"

namespace rookwatchd::testing {

struct StackOptions {
  int workers = 2;
  int check_interval = 2;             // tuning.check_interval, seconds
  int expiry_feed_interval = 120;     // tuning.expiry_feed_interval, seconds
  bool separate_state_store = false;  // the state store on a redis-server of its own
  bool state_store_cluster = false;   // the state store on a three-node Redis Cluster
  bool start_receiver = true;
  int receiver_close_after = 0;  // > 0: the receiver closes each connection after so many records
  int receiver_stall_after = 0;  // > 0: the receiver stops reading after so many records
  int receiver_rcvbuf = 0;       // > 0: the receiver's buffer per connection, bytes
  Value config_patch = Value::object();  // merged into the generated configuration
  std::map<std::string, std::string> env;
  std::string log_level = "DEBUG";  // the pass lines are debug lines
};

// One received alert record, read back field by field.
struct ReceivedAlert {
  int connection = 0;
  unsigned rc = 0;
  unsigned long long timestamp = 0;
  std::string host;
  std::string object;
  std::string data;
};

// One state change as the daemon logged it: the object id and the new rc.
struct LoggedChange {
  std::string objid;
  long long rc = 0;
};

class DaemonStack {
 public:
  static constexpr const char* kCheckPrefix = "rw";
  static constexpr const char* kStatePrefix = "st";

  explicit DaemonStack(StackOptions options = {});
  ~DaemonStack();
  DaemonStack(const DaemonStack&) = delete;
  DaemonStack& operator=(const DaemonStack&) = delete;

  RedisServer& check_redis() { return *check_redis_; }
  RedisServer& state_redis() { return state_redis_ ? *state_redis_ : *check_redis_; }
  // The state store's settings as the daemon has them (host and port of the server, or
  // of the cluster's first node).
  RedisStoreOptions state_store_options() const;
  SearchDouble& search() { return *search_; }
  AlertReceiver& receiver() { return *receiver_; }
  const std::string& receiver_host() const { return receiver_host_; }

  // The generated configuration (before start(), a test may change it).
  Value& config() { return config_; }

  // Stores a rule under <check prefix>:logquery:<name>; deletes it.
  void put_rule(const std::string& name, const Value& rule);
  void delete_rule(const std::string& name);
  // An aggregate rule over `index` with thresholds warning 2 / critical 5 and the
  // three messages, the fields a test needs most.
  static Value aggregate_rule(const std::string& name, const std::string& index);
  // A query rule over `index` whose hits are warnings for their `host` field, object
  // `name`, with the messages "ok" and "seen on {alert_hostname}".
  static Value query_rule(const std::string& name, const std::string& index);

  // Seeds a state record (id, track_start, last_change, last_touched, state, data) as
  // the daemon stores it, with its times `idle_seconds` in the past.
  void seed_state(const std::string& objid, const Value& data, double idle_seconds);
  // Every state record, decoded, by object id.
  std::map<std::string, Value> state_records();

  DaemonProcess& start();
  // Writes `text` over the configuration file the running daemon was started with (for
  // a reload).
  void rewrite_config_file(const std::string& text);
  DaemonProcess& daemon() { return *daemon_; }
  // Another daemon on the same stack, its configuration the generated one merged with
  // `config_patch`; peers are stopped (SIGKILL) before the stack goes.
  DaemonProcess& start_peer(const Value& config_patch);
  std::vector<DaemonProcess*> peers();
  bool running() const { return daemon_ != nullptr; }
  // Sends `signal` and waits for the exit; the status, or empty when it did not end.
  std::optional<int> stop(int signal = SIGINT,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Stops the daemon with SIGINT and starts a new one over the same servers and
  // configuration: the first one's exit status (nullopt when it did not exit).
  std::optional<int> restart();
  // Waits until the daemon logged `count` lines matching `pattern`.
  bool wait_for_log(const std::string& pattern, size_t count, std::chrono::milliseconds timeout);
  // Waits until the daemon has finished `passes` scheduler passes since it started.
  bool wait_for_passes(size_t passes, std::chrono::milliseconds timeout);

  std::vector<ReceivedAlert> alerts() const;
  bool wait_for_alerts(size_t count, std::chrono::milliseconds timeout) const;
  // The state changes the daemon and its peers logged, in log order (first sightings,
  // changes and expiries; the lines of several daemons merged by their time stamps).
  std::vector<LoggedChange> logged_changes();
  // The same of one daemon.
  static std::vector<LoggedChange> logged_changes(DaemonProcess& daemon);

  // The delivery invariant, as gtest expectations: for every object with logged state
  // changes, the alerts received for its host and object carry exactly those rc values,
  // once each, in the same order; and every such object still in the state store has
  // the rc of its last alert. Objects are told apart by host and object, so a test keeps
  // those distinct across its rules.
  void expect_every_change_alerted_once_in_order();
  // The same for a receiver that may see records again on a later connection: for every
  // object, what each connection brought is either new or repeats at most `max_repeated`
  // records that came last before it, and with the repeats left out the alerts carry the
  // logged rc values once each, in order. `repeated` gets how many arrived twice.
  void expect_every_change_alerted_in_order(std::size_t max_repeated, std::size_t* repeated);

  std::string diagnostics();  // the daemon's standard error, for failure messages

 private:
  StackOptions options_;
  std::string base_;  // "127.A.B." of this process
  std::string receiver_host_;
  std::unique_ptr<RedisServer> check_redis_;
  std::unique_ptr<RedisServer> state_redis_;
  std::unique_ptr<RedisCluster> state_cluster_;
  std::unique_ptr<SearchDouble> search_;
  std::unique_ptr<AlertReceiver> receiver_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::vector<std::unique_ptr<DaemonProcess>> peers_;
  Value config_;
};

}  // namespace rookwatchd::testing
