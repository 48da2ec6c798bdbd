// Reloading the configuration on SIGHUP: the file and the CORVANE_ variables are read
// and checked again, as at start-up. A configuration that start-up would refuse is
// logged (ERROR, start-up's own message) and the running one kept. A valid one sets the
// log threshold at once; when any other member changed, it is pending: at the time of
// the next pass the daemon stops its threads in order (nothing queued is lost: what the
// alert loop has not delivered goes to the outbox) and starts them again with it, with
// new store connections, clients and status endpoint. The INFO line names every member
// that changed, never a value. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "common/logging.h"
#include "common/value.h"
#include "rookwatchd/config.h"

namespace rookwatchd {

// The dotted names of the members (two levels: "tuning.check_interval", or a whole
// section) whose values differ between the two documents, in the order of `after` then
// those only `before` has. Never a value: some are passwords.
std::vector<std::string> changed_members(const Value& before, const Value& after);

class ConfigReloader {
 public:
  // `running` is the document the daemon runs with; `path` the configuration file.
  ConfigReloader(std::string path, Value running, Logger logger, EnvLookup env);

  // One SIGHUP: reads, checks and applies what can be applied now.
  void reload();

  // A valid configuration differs from the running one in more than the log threshold,
  // and waits for the threads to start again with it.
  bool pending() const { return !waiting_.empty(); }
  const Value& pending_document() const { return last_; }
  // The threads now run `document` (after start-up with a pending one).
  void started(Value document);

 private:
  std::string path_;
  Value running_;                     // the document the threads run with
  std::vector<std::string> waiting_;  // what differs in the pending one
  Value last_;                        // the last document read, valid or not
  Logger logger_;
  EnvLookup env_;
};

}  // namespace rookwatchd
