#include "rookwatchd/daemon.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "corvane/corvane_client.h"
#include "rookwatchd/config.h"
#include "rookwatchd/context.h"
#include "rookwatchd/scheduler.h"
#include "rookwatchd/scriptlets.h"
#include "rookwatchd/threads.h"
#include "stores/store_redis.h"

namespace rookwatchd {
namespace {

// SIGINT is blocked in every thread (they inherit the mask) and taken synchronously by
// the main thread with sigtimedwait, so it is noticed during a pass and during the
// sleep alike, and never interrupts a thread in the middle of a store command.
// SIGPIPE is blocked the same way: a write to a peer that went away (a restarted
// Redis, the alert receiver) then fails with EPIPE in the thread that made it, instead
// of ending the process; the main thread drains it.
sigset_t blocked_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGPIPE);
  return set;
}

// Waits up to `seconds` for SIGINT, in slices of at most one second so that an exit
// bit set by a failing thread is noticed too.
bool wait_for_interrupt(const Config& config, double seconds) {
  const sigset_t set = blocked_set();
  using clock = std::chrono::steady_clock;
  const auto deadline =
      clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                         std::max(seconds, 0.0)));
  for (;;) {
    if (config.exit_requested()) return true;
    const auto left = std::max(deadline - clock::now(), clock::duration::zero());
    const auto slice = std::min<clock::duration>(left, std::chrono::seconds(1));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (sigtimedwait(&set, nullptr, &ts) == SIGINT) return true;
    if (clock::now() >= deadline) return config.exit_requested();
  }
}

}  // namespace

int run_daemon(int argc, char** argv) {
  const sigset_t set = blocked_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const CommandLineOutcome cli = parse_command_line(argc, argv, stdout, stderr);
  if (!cli.command_line) return cli.exit_status;

  Value document;
  Logger logger;
  std::string level_problem;
  try {
    document = read_config_file(cli.command_line->config_path);
    const EnvLookup env = process_env();
    apply_env_overrides(document, env);
    validate_config(document);
    // A certificate or key that cannot be loaded would make every alert fail; refuse it
    // now rather than after the threads run.
    const Value& alerting = document["alerting"];
    try {
      check_client_credentials(alerting["ssl_cert"].get<std::string>(),
                               alerting["ssl_key"].get<std::string>(), std::nullopt);
    } catch (const AlertClientError& e) {
      throw StartupError(std::string("alerting: ") + e.what());
    }
    logger = make_logger(log_threshold(document, env, &level_problem));
  } catch (const StartupError& e) {
    std::fprintf(stderr, "rookwatchd: %s\n", e.what());
    return 1;
  }

  ConfigSettings settings;
  settings.logger = logger;
  settings.check_store = check_store_settings(document);
  settings.state_store = state_store_settings(document);
  settings.daemon_config = document;
  settings.check_interval = tuning_seconds(document, "check_interval");
  settings.expiry_feed_interval = tuning_seconds(document, "expiry_feed_interval");
  Config config(std::move(settings));

  RedisStore check_store(*config.check_store);
  logger->info("Connected to check_store");
  if (!level_problem.empty()) logger->warn("{}", level_problem);

  std::vector<std::thread> started;  // in start order, joined in that order
  started.emplace_back(alert_thread, std::ref(config));
  started.emplace_back(metrics_thread, std::ref(config));
  started.emplace_back(expiration_thread, std::ref(config));
  const int workers = worker_count(document, config.work_threads);
  init_scriptlet_interpreter();
  logger->info("Starting {} worker threads", workers);
  for (int i = 0; i < workers; ++i) started.emplace_back(worker_thread, std::ref(config));

  scheduler_loop(config, check_store,
                 [&config](double seconds) { return wait_for_interrupt(config, seconds); });

  config.request_exit();
  logger->info("Waiting for all threads to exit");
  for (std::thread& t : started) t.join();
  logger->info("Daemon shutting down");
  return 0;
}

}  // namespace rookwatchd
