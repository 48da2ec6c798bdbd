// Rules per check pass of the whole daemon, against the bound its workers allow, and the
// daemon's memory. The real build/rookwatchd runs as operators run it: a real
// redis-server holds N aggregate rules (check store and state store), fast_search_double
// answers every search after a fixed 50 ms with a pre-rendered terms response of the
// search samples (10 buckets, so 10 results per rule), and the daemon's status endpoint
// counts the finished rule runs. A search cannot take less than the delay, so W workers
// finish at most W × (1000 / delay) rules a second: 50 × 20 × 60 = 60,000 per 60 s pass.
//
//   memory, idle         2 workers, no rules: VmRSS / VmHWM after a few seconds
//   memory, 10k rules    50 workers, 10,000 rules, once the pass has run them all
//   throughput           50 workers, N rules (more than one pass can take), check
//                        interval = pass length; rule runs counted over each window of
//                        one pass length from the first finished run. Window 1 sees
//                        every object for the first time (a first-sighting state write
//                        and alert per result); later windows see no change.
//
// Alerts go over real TLS to an in-process receiver that reads and discards them
// (ReadingServer, tls_sink.h) on port 5011 of an address of this process's own.
//
// Environment (a quick run: RW_E2E_RULES=12000 RW_E2E_PASS_SECONDS=10):
//   RW_E2E_RULES          rules in the throughput run (default 70000)
//   RW_E2E_PASS_SECONDS   pass length and check interval (default 60)
//   RW_E2E_PASSES         windows counted (default 2)
//   RW_E2E_WORKERS        workers in the throughput run (default 50)
//   RW_E2E_SKIP_MEMORY    set: skip the two memory runs
//
// Prints figures and ratios; never decides pass or fail on them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/value.h"
#include "corvane/corvane_client.h"
#include "free_port.h"
#include "redis_server.h"
#include "temp_dir.h"
#include "test_certs.h"
#include "tls_sink.h"

namespace {

using namespace std::chrono_literals;
using rookwatchd::Value;
using rookwatchd::bench::ReadingServer;
using rookwatchd::testing::ChildOptions;
using rookwatchd::testing::ChildProcess;
using rookwatchd::testing::Fd;
using rookwatchd::testing::RedisServer;
using rookwatchd::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kDelayMs = 50;
constexpr const char* kSample = "terms-agg-7x.json";
constexpr const char* kAggName = "group_by_state";  // the sample's aggregation name

long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The aggregate rule every run uses: a terms aggregation named as in the sample, so the
// pre-rendered answer fits it; a distinct object per rule keeps state records apart.
Value rule(long i) {
  const std::string name = "e2e" + std::to_string(i);
  return Value{{"name", name},
               {"type", "aggregate"},
               {"index", "bank"},
               {"query", "*"},
               {"searchtime", "-15m"},
               {"aggrs", {{"aname", kAggName}, {"atype", "terms"}, {"field", "state.keyword"}}},
               {"alert_object", name},
               {"warning", 2},
               {"critical", 5},
               {"messages",
                {{"normal", "{measure} on {alert_hostname}"},
                 {"warning", "{measure} on {alert_hostname} (warning)"},
                 {"critical", "{measure} on {alert_hostname} (critical)"}}}};
}

std::string resp_command(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const std::string& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

// Stores rules 0..count-1 through redis-cli --pipe: one process, not one per rule.
void seed_rules(const RedisServer& redis, const TempDir& dir, long count) {
  const std::string file = dir.path() + "/rules.resp";
  {
    std::ofstream out(file, std::ios::binary);
    out << resp_command({"FLUSHALL"});
    for (long i = 0; i < count; ++i)
      out << resp_command({"SET", "rw:logquery:e2e" + std::to_string(i), rule(i).dump()});
  }
  const std::string reply = rookwatchd::testing::run_shell(
      "redis-cli -h " + redis.host() + " -p " + std::to_string(redis.port()) + " --pipe < " +
      rookwatchd::testing::shell_quote(file) + " 2>&1");
  if (reply.find("errors: 0") == std::string::npos)
    throw std::runtime_error("seeding rules failed: " + reply);
}

// One GET of the status endpoint's /metrics; empty when it does not answer.
std::string fetch_metrics(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  Fd owned(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
  std::string text;
  char buf[16384];
  ssize_t got = 0;
  while ((got = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
  return text;
}

// Finished rule runs (every outcome) in a /metrics text; -1 when the text has none.
long long runs_finished(const std::string& text) {
  static const std::regex sample(
      R"re(\nrookwatchd_rule_runs_total\{outcome="([a-z]+)"\} ([0-9.e+]+))re");
  long long total = -1;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), sample);
       it != std::sregex_iterator(); ++it) {
    total = (total < 0 ? 0 : total) + static_cast<long long>(std::stod((*it)[2].str()));
  }
  return total;
}

long long runs_ok(const std::string& text) {
  static const std::regex sample(R"re(\nrookwatchd_rule_runs_total\{outcome="ok"\} ([0-9.e+]+))re");
  std::smatch m;
  return std::regex_search(text, m, sample) ? static_cast<long long>(std::stod(m[1].str())) : 0;
}

struct Memory {
  long rss_kb = 0;
  long hwm_kb = 0;
};

Memory memory_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("VmHWM:", 0) == 0) m.hwm_kb = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return m;
}

// The search double and one redis-server, shared by every run.
struct Services {
  TempDir dir{"rw-e2e"};
  // The stores always speak to port 6379 and the alert client to 5011: addresses of this
  // process's own keep the run clear of tests running beside it.
  std::string base = "127.201." + std::to_string(::getpid() % 250 + 1) + ".";
  RedisServer redis{base + "1", 6379};
  rookwatchd::testing::IssuedCert receiver_cert = rookwatchd::testing::server_cert_for(base + "3");
  ReadingServer receiver{base + "3", rookwatchd::kCorvanePort, receiver_cert.cert,
                         receiver_cert.key};
  ChildProcess search;
  int search_port = 0;

  Services() {
    ChildOptions o;
    o.argv = {FAST_SEARCH_DOUBLE, "--body", std::string(SEARCH_SAMPLES_DIR) + "/" + kSample,
              "--delay-ms", std::to_string(kDelayMs)};
    o.pipe_stdout = true;
    search.start(o);
    Fd out = search.take_stdout();
    search_port = rookwatchd::testing::read_port_line(out.get(), 10s, "fast_search_double");
  }
  ~Services() { search.stop(5s); }
};

// One daemon, its log in a file of the run's directory, its status endpoint polled.
class Daemon {
 public:
  Daemon(Services& s, int workers, int check_interval)
      : status_port_(rookwatchd::testing::free_port()) {
    const auto& certs = rookwatchd::testing::test_certs();
    const Value config{
        {"check_store", {{"host", s.redis.host()}, {"prefix", "rw"}}},
        {"state_store", {{"host", s.redis.host()}, {"prefix", "st"}}},
        {"alerting",
         {{"host", s.base + "3"}, {"ssl_cert", certs.client_cert}, {"ssl_key", certs.client_key}}},
        {"metrics",
         {{"host", "127.0.0.1"}, {"port", 8086}, {"dbname", "metrics"}, {"write_uri", "/write"}}},
        {"elasticsearch",
         {{"hostname", "127.0.0.1"},
          {"port", s.search_port},
          {"timestamp_field", "@timestamp"},
          {"timeout", 10}}},
        {"tuning", {{"worker_threads", workers}, {"check_interval", check_interval}}},
        {"status", {{"host", "127.0.0.1"}, {"port", status_port_}}},
        {"logging", {{"level", "INFO"}}},
    };
    const std::string file = s.dir.write("rookwatchd.json", config.dump(2));
    log_ = s.dir.path() + "/daemon-" + std::to_string(workers) + ".log";
    ChildOptions o;
    o.argv = {ROOKWATCHD_BINARY, "--config", file};
    o.cwd = s.dir.path();
    o.output_file = log_;
    std::vector<std::string> env;
    // The alert client verifies the receiver against the test CA alone; an inherited
    // SSL_CERT_FILE would come first and win.
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("SSL_CERT_FILE=", 0) != 0) env.emplace_back(*e);
    env.push_back("SSL_CERT_FILE=" + certs.ca_cert);
    o.env = env;
    process_.start(o);
    const auto ready =
        process_.wait_ready([this] { return runs_finished(metrics()) >= 0; }, 30s, 100ms);
    if (ready != ChildProcess::Readiness::ready)
      throw std::runtime_error("the daemon did not start; its log is " + log_);
  }
  ~Daemon() { process_.stop(30s); }

  std::string metrics() const { return fetch_metrics(status_port_); }
  pid_t pid() const { return process_.pid(); }
  const std::string& log() const { return log_; }

 private:
  int status_port_;
  std::string log_;
  ChildProcess process_;
};

void print_memory(const char* what, const Memory& m, double goal_mb) {
  std::printf("%-34s VmRSS %6.1f MB  VmHWM %6.1f MB  goal <= %.0f MB  (RSS/goal %.2f)\n", what,
              static_cast<double>(m.rss_kb) / 1024.0, static_cast<double>(m.hwm_kb) / 1024.0,
              goal_mb, static_cast<double>(m.rss_kb) / 1024.0 / goal_mb);
}

void memory_runs(Services& s) {
  {
    seed_rules(s.redis, s.dir, 0);
    Daemon d(s, 2, 60);
    std::this_thread::sleep_for(5s);
    print_memory("idle, 2 workers, no rules", memory_of(d.pid()), 25);
  }
  constexpr long kRules = 10000;
  seed_rules(s.redis, s.dir, kRules);
  Daemon d(s, 50, 600);
  const auto start = Clock::now();
  long long done = 0;
  while (seconds_since(start) < 120 && (done = runs_finished(d.metrics())) < kRules)
    std::this_thread::sleep_for(200ms);
  std::printf("(10,000 rules: %lld runs finished in %.1f s)\n", done, seconds_since(start));
  std::this_thread::sleep_for(2s);  // let the alert and metric queues drain
  print_memory("50 workers, 10,000 rules run", memory_of(d.pid()), 80);
}

void throughput_run(Services& s) {
  const long rules = env_long("RW_E2E_RULES", 70000);
  const long pass = env_long("RW_E2E_PASS_SECONDS", 60);
  const long windows = env_long("RW_E2E_PASSES", 2);
  const long workers = env_long("RW_E2E_WORKERS", 50);
  const double bound =
      static_cast<double>(workers) * (1000.0 / kDelayMs) * static_cast<double>(pass);

  const auto seeding = Clock::now();
  seed_rules(s.redis, s.dir, rules);
  std::printf("seeded %ld rules in %.1f s\n", rules, seconds_since(seeding));

  const unsigned long long alerts_before = s.receiver.bytes_read();
  Daemon d(s, static_cast<int>(workers), static_cast<int>(pass));
  long long first = 0;
  while ((first = runs_finished(d.metrics())) <= 0) std::this_thread::sleep_for(20ms);
  const auto t0 = Clock::now();
  long long before = first;
  for (long w = 1; w <= windows; ++w) {
    std::string text;
    while (seconds_since(t0) < static_cast<double>(pass * w)) std::this_thread::sleep_for(50ms);
    text = d.metrics();
    const long long now = runs_finished(text);
    const long long ran = now - before;
    std::printf(
        "window %ld (%lds): %lld rule runs (%lld ok in total so far), %.0f rules/s; "
        "bound %.0f (%ld workers x %d searches/s x %lds); ratio %.3f (goal >= 0.85)\n",
        w, pass, ran, runs_ok(text), static_cast<double>(ran) / static_cast<double>(pass), bound,
        workers, 1000 / kDelayMs, pass, static_cast<double>(ran) / bound);
    print_memory("  daemon now", memory_of(d.pid()), 80);
    std::printf("  alerts received in this run so far: %llu\n",
                (s.receiver.bytes_read() - alerts_before) / rookwatchd::CORVANE_EVENT_PACKET_SIZE);
    before = now;
  }
  std::ifstream log(d.log());
  std::string line;
  std::string last_pass;
  std::map<std::string, long> errors;  // by the first words of the message
  while (std::getline(log, line)) {
    if (line.find("Pass done") != std::string::npos) last_pass = line;
    if (const size_t at = line.find("[ERROR] rookwatchd - "); at != std::string::npos)
      ++errors[line.substr(at + 21, 100)];
  }
  std::printf("daemon log: last pass line: %s\n", last_pass.c_str());
  for (const auto& [what, count] : errors) std::printf("  %7ld ERROR %s...\n", count, what.c_str());
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures as they come, into a file too
  try {
    Services services;
    if (!std::getenv("RW_E2E_SKIP_MEMORY")) memory_runs(services);
    throughput_run(services);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "e2e_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
