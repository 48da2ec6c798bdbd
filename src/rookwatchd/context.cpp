#include "rookwatchd/context.h"

namespace rookwatchd {

Config::Config(ConfigSettings settings)
    : work_threads(settings.work_threads.value_or(kWorkerThreadsDefault)),
      check_interval(settings.check_interval.value_or(CHECK_INTERVAL_DEFAULT)),
      expiry_feed_interval(settings.expiry_feed_interval.value_or(kExpiryFeedInterval)),
      logger(std::move(settings.logger)),
      check_store(std::move(settings.check_store)),
      state_store(std::move(settings.state_store)),
      daemon_config(std::move(settings.daemon_config)),
      interpreter(settings.interpreter) {}

}  // namespace rookwatchd
