#include "rookwatchd/daemon.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/allocator.h"
#include "common/clock.h"
#include "common/errors.h"
#include "common/logging.h"
#include "delivery/alert_loop.h"
#include "delivery/alertmanager.h"
#include "delivery/metrics_loop.h"
#include "evaluation/worker.h"
#include "expiry/expiry_loop.h"
#include "rookwatchd/config.h"
#include "rookwatchd/reload.h"
#include "rookwatchd/status_sources.h"
#include "runtime/context.h"
#include "scheduling/coordination.h"
#include "scheduling/scheduler.h"
#include "scripting/interpreter.h"
#include "status/status_server.h"
#include "stores/store_redis.h"

namespace rookwatchd {
namespace {

// SIGINT and SIGTERM (what service managers send) are blocked in every thread (they
// inherit the mask) and taken synchronously by the main thread with sigtimedwait, so a
// stop is noticed during a pass and during the sleep alike, and never interrupts a
// thread in the middle of a store command. SIGPIPE is blocked too, but nothing waits
// for it: a write to a peer that went away (a restarted Redis, the alert receiver)
// fails with EPIPE, and the SIGPIPE it raises is directed at the writing thread, not at
// the main thread, and stays pending there, harmlessly (it does not queue, and no
// thread unblocks it). The Redis and alert clients guard their writes on their own
// (common/sigpipe_guard.h), so they are as safe on a thread that left it unblocked.
// SIGHUP is blocked and taken the same way: it reloads the configuration (reload.h)
// instead of ending the process at once.
sigset_t blocked_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGPIPE);
  return set;
}

sigset_t waited_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Waits up to `seconds` for SIGINT or SIGTERM, in slices of at most one second so that
// an exit bit set by a failing thread is noticed too. A SIGHUP meanwhile reloads the
// configuration and the wait goes on; a sleep between passes (seconds > 0) that ends
// with a reloaded configuration pending ends the loop too, so that the threads start
// again with it at the time of the next pass. `stop_signal` is set by SIGINT or SIGTERM.
bool wait_for_interrupt(const Config& config, double seconds, ConfigReloader& reloader,
                        bool& stop_signal) {
  const sigset_t set = waited_signals();
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(std::max(seconds, 0.0)));
  for (;;) {
    if (config.exit_requested()) return true;
    const auto left = std::max(deadline - clock::now(), clock::duration::zero());
    const auto slice = std::min<clock::duration>(left, std::chrono::seconds(1));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int taken = sigtimedwait(&set, nullptr, &ts);
    if (taken == SIGINT || taken == SIGTERM) {
      stop_signal = true;
      return true;
    }
    if (taken == SIGHUP) reloader.reload();
    if (clock::now() >= deadline) {
      return config.exit_requested() || (seconds > 0 && reloader.pending());
    }
  }
}

// A service thread that says when its body has returned, so the stop can wait for it
// with a deadline instead of joining blindly.
struct ServiceThread {
  std::string name;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
};

template <typename Body>
ServiceThread start_thread(std::string name, Config& config, Body body) {
  ServiceThread s;
  s.name = std::move(name);
  s.thread = std::thread([&config, body, done = s.done] {
    body(config);
    done->store(true);
  });
  return s;
}

// Joins the thread when it ends before `deadline`; otherwise logs it and leaves it
// behind (the process ends without it). Answers whether it was joined.
bool join_by(Config& config, ServiceThread& s, std::chrono::steady_clock::time_point deadline,
             int grace_seconds) {
  while (!s.done->load()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      config.logger->error("{} did not stop within {} seconds of the stop signal; abandoned",
                           s.name, grace_seconds);
      s.thread.detach();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  s.thread.join();
  return true;
}

// A store with credentials is logged in to once at start-up, so that a wrong user name
// or password is reported naming the store at once, not later as some rule's failure.
// The daemon goes on either way: every use retries, and a fixed ACL takes effect
// without a restart. Stores without credentials are left alone, as before.
void check_login(spdlog::logger& logger, const char* name, const RedisStoreOptions& options) {
  const RedisConnArgs args = conn_args_of(options);
  if (!args.username && !args.password) return;
  try {
    RedisStore store(options);
    // A read of a name that is not stored: GET is allowed to a read-only user of the
    // prefix, and the daemon needs it on both stores anyway.
    store.get("rookwatchd-login-check");
  } catch (const Error& e) {
    logger.error("{}: cannot use the store: {}", name, e.what());
  }
}

// The status endpoint when the configuration has a `status` section; null otherwise.
std::unique_ptr<status::StatusServer> start_status_server(Config& config) {
  const Value& document = config.daemon_config;
  if (!document.contains("status")) return nullptr;
  const Value& section = document.at("status");
  const std::string host = section.at("host").get<std::string>();
  const int port = static_cast<int>(section.at("port").get<double>());
  auto server =
      std::make_unique<status::StatusServer>(host, port, status_sources(config), config.logger);
  config.logger->info("Status endpoint listening on {}:{}", host, server->port());
  return server;
}

// Whether `document` has coordination on under the instance name `coordinator` uses.
bool same_instance(const Value& document, const Coordinator& coordinator) {
  try {
    const auto settings = coordination_settings(document);
    return settings && settings->instance == coordinator.instance();
  } catch (const StartupError&) {
    return false;
  }
}

// How one configuration's run ended: the process's exit status, or (reload) the threads
// stopped in order for a reloaded configuration to start them again.
struct RunEnd {
  int exit_status = 0;
  bool reload = false;
};

// Runs the daemon's threads with `document` until a stop signal, a failing thread or a
// pending reload at the time of a pass; then stops them in order.
RunEnd run_configuration(const Value& document, const std::string& level_problem,
                         const Logger& logger, scripting::Interpreter* interpreter,
                         DaemonRecords& records, ConfigReloader& reloader) {
  ConfigSettings settings;
  settings.interpreter = interpreter;
  settings.logger = logger;
  settings.check_store = check_store_settings(document);
  settings.state_store = state_store_settings(document);
  settings.daemon_config = document;
  settings.check_interval = tuning_seconds(document, "check_interval");
  settings.expiry_feed_interval = tuning_seconds(document, "expiry_feed_interval");
  settings.records = &records;
  Config config(std::move(settings));
  if (interpreter) {
    interpreter->set_error_hook([&config] { config.metrics.scriptlet_errors.inc(); });
    interpreter->set_time_limit(scriptlet_time_limit(document));
  }

  int exit_status = 0;
  RedisStore check_store(*config.check_store);
  logger->info("Connected to check_store");
  if (!level_problem.empty()) logger->warn("{}", level_problem);
  if (!interpreter) {
    logger->info(
        "Scriptlets are switched off (tuning.scriptlets is false); rules with "
        "scriptlets will not run");
  }
  check_login(*logger, "check_store", *config.check_store);
  check_login(*logger, "state_store", *config.state_store);

  // Started in this order: the result consumers first, so nothing a producer queues
  // waits for a consumer to exist.
  ServiceThread alert = start_thread("Alert thread", config, alert_thread);
  // Fed by the alert thread, so a slow or dead Alertmanager never holds up the receiver.
  std::optional<ServiceThread> alertmanager;
  if (config.alertmanager_enabled()) {
    alertmanager = start_thread("Alertmanager thread", config, alertmanager_thread);
  }
  ServiceThread metrics = start_thread("Metrics thread", config, metrics_thread);
  std::vector<ServiceThread> producers;
  producers.push_back(start_thread("Expiration thread", config, expiration_thread));
  const int workers = worker_count(document, config.work_threads);
  logger->debug("Memory allocator: {}", allocator_name());
  logger->info("Starting {} worker threads", workers);
  for (int i = 0; i < workers; ++i) {
    producers.push_back(
        start_thread("Worker thread " + std::to_string(i + 1), config, worker_thread));
  }

  std::unique_ptr<status::StatusServer> status_server;
  try {
    status_server = start_status_server(config);
  } catch (const StartupError& e) {
    // The threads run already: they stop the orderly way, and the start fails.
    logger->critical("{}", e.what());
    std::fprintf(stderr, "rookwatchd: %s\n", e.what());
    config.request_exit();
    exit_status = 1;
  }

  // With coordination the daemons on these stores share the rules (coordination.h).
  std::optional<Coordinator> coordinator;
  if (auto shared = coordination_settings(document)) {
    logger->info("Coordination on: sharing the rules as instance {}", shared->instance);
    coordinator.emplace(std::move(*shared), *config.state_store);
  }
  bool stop_signal = false;
  if (exit_status == 0) {
    scheduler_loop(
        config, check_store,
        [&config, &reloader, &stop_signal](double seconds) {
          return wait_for_interrupt(config, seconds, reloader, stop_signal);
        },
        coordinator ? &*coordinator : nullptr);
  }
  const bool reload =
      exit_status == 0 && !stop_signal && !config.exit_requested() && reloader.pending();
  if (reload) {
    logger->info(
        "Applying the reloaded configuration: stopping the threads in order, then starting "
        "them with it");
  }
  // Off the membership, and the leases of rules not running handed back, so the peers
  // take them at their next pass; a reload that keeps this instance's name keeps its
  // leases for the threads it starts next.
  if (coordinator && !(reload && same_instance(reloader.pending_document(), *coordinator))) {
    coordinator->leave(config);
  }
  // Scrapes end before the threads they read from are asked to stop.
  status_server.reset();

  // The stop delivers before it ends: the workers finish the run in hand and the expiry
  // thread stops; only then do the alert and metrics loops drain what was queued (the
  // alert loop writes what it cannot deliver to the outbox). A thread still busy at its
  // deadline (a scriptlet in an endless loop, a hung peer) is left behind, so the
  // process always ends within kShutdownGraceSecs.
  using clock = std::chrono::steady_clock;
  const auto stop_started = clock::now();
  const auto stop_deadline = stop_started + std::chrono::seconds(kShutdownGraceSecs);
  config.set_stop_deadline(stop_deadline);
  config.request_exit();
  logger->info("Waiting for all threads to exit");
  bool all_joined = true;
  const auto producers_deadline = stop_started + std::chrono::seconds(kProducerGraceSecs);
  for (ServiceThread& t : producers) {
    all_joined &= join_by(config, t, producers_deadline, kProducerGraceSecs);
  }
  config.request_drain();
  // A little before the deadline, so the process itself is gone by then.
  const auto consumers_deadline = stop_deadline - std::chrono::milliseconds(500);
  all_joined &= join_by(config, alert, consumers_deadline, kShutdownGraceSecs);
  // After the alert thread, whose last alerts it still posts; it ends on its own a
  // little before this deadline.
  if (alertmanager) {
    all_joined &= join_by(config, *alertmanager, consumers_deadline, kShutdownGraceSecs);
  }
  all_joined &= join_by(config, metrics, consumers_deadline, kShutdownGraceSecs);
  if (reload && all_joined) {
    logger->info("Threads stopped; starting them with the reloaded configuration");
    return RunEnd{0, true};
  }
  logger->info("Daemon shutting down");
  if (!all_joined) {
    if (reload) {
      // A thread left behind still uses this configuration's context: no new one can
      // start beside it. A service manager starts the daemon again, with the new file.
      logger->critical(
          "Cannot apply the reloaded configuration while a thread is left behind; ending "
          "with exit status 1");
      exit_status = 1;
    }
    // Threads left behind may still hold locks the normal exit path needs (the
    // interpreter's, the logger's): end the process here.
    logger->flush();
    std::fflush(nullptr);
    std::_Exit(exit_status);
  }
  return RunEnd{exit_status, false};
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
    const EnvLookup env = process_env();
    document = load_config_document(cli.command_line->config_path, env);
    // A certificate or key that cannot be loaded would make every alert fail; refuse it
    // now rather than after the threads run.
    check_alerting_credentials(document);
    logger = make_logger(log_threshold(document, env, &level_problem));
  } catch (const StartupError& e) {
    std::fprintf(stderr, "rookwatchd: %s\n", e.what());
    return 1;
  }

  // Started on the main thread while no other thread runs (before the first threads, or
  // between the runs of two configurations), and outliving them all: a thread left
  // behind at shutdown ends with the process (std::_Exit above), never after it. With
  // tuning.scriptlets false it is not started, so no rule text can run code here; the
  // workers then refuse rules with scriptlets (evaluation/evaluate.h). Once started it
  // stays for the life of the process (an interpreter cannot be started twice).
  std::optional<scripting::Interpreter> interpreter;
  DaemonRecords records;
  ConfigReloader reloader(cli.command_line->config_path, document, logger, process_env());
  for (;;) {
    const bool scriptlets = scriptlets_enabled(document);
    if (scriptlets && !interpreter) interpreter.emplace();
    const RunEnd end = run_configuration(document, level_problem, logger,
                                         scriptlets ? &*interpreter : nullptr, records, reloader);
    if (!end.reload) return end.exit_status;
    document = reloader.pending_document();
    reloader.started(document);
    level_problem.clear();
  }
}

}  // namespace rookwatchd
