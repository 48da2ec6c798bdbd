// Reloading the configuration on SIGHUP: the file and the CORVANE_ variables are read
// and checked again, as at start-up. A configuration that start-up would refuse is
// logged (ERROR, start-up's own message) and the running one kept. A valid one sets the
// log threshold at once; every other member that changed is named in the INFO line as
// taking effect at the next start (the threads, stores and connections were built from
// the start-up configuration and keep it). Main thread only.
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

 private:
  std::string path_;
  Value running_;  // the start-up document, which the threads keep
  Value last_;     // the last document read, valid or not
  Logger logger_;
  EnvLookup env_;
};

}  // namespace rookwatchd
