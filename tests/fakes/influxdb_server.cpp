/*
 * Runs a private influxd for tests, with its configuration, data and log in a temporary directory.
 * The constructor chooses two ports, writes the configuration once and calls start(), which
 * returns when /ping answers. stop() followed by start() reuses the same file, so ports and data
 * directories stay the same across a restart. Queries go through the curl command line.
 */
#include "influxdb_server.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "free_port.h"

namespace rookwatchd::testing {

// free_port() does not reserve its port, so both calls may give the same number; the loop draws
// again until they differ.
InfluxdbServer::InfluxdbServer() : http_port_(free_port()), rpc_port_(free_port()) {
  while (rpc_port_ == http_port_) rpc_port_ = free_port();
  std::ofstream conf(dir_.path() + "/influxdb.conf");
  conf << "reporting-disabled = true\n"
       << "bind-address = \"127.0.0.1:" << rpc_port_ << "\"\n"
       << "[meta]\n  dir = \"" << dir_.path() << "/meta\"\n"
       << "[data]\n  dir = \"" << dir_.path() << "/data\"\n  wal-dir = \"" << dir_.path()
       << "/wal\"\n"
       << "  query-log-enabled = false\n"
       << "[http]\n  enabled = true\n  bind-address = \"127.0.0.1:" << http_port_ << "\"\n"
       << "  log-enabled = false\n"
       << "[monitor]\n  store-enabled = false\n"
       << "[continuous_queries]\n  enabled = false\n"
       << "[logging]\n  level = \"error\"\n";
  // Flushes the text to disk before influxd is started to read it.
  conf.close();
  start();
}

InfluxdbServer::~InfluxdbServer() { stop(); }

void InfluxdbServer::start() {
  if (process_.running()) return;
  const std::string log = dir_.path() + "/influxd.log";
  ChildOptions child;
  child.argv = {"influxd", "run", "-config", dir_.path() + "/influxdb.conf"};
  child.output_file = log;
  process_.start(child);
  const std::string ping =
      "curl -s -o /dev/null -w '%{http_code}' --max-time 2 " +
      shell_quote("http://" + host_ + ":" + std::to_string(http_port_) + "/ping");
  // /ping answers 204 with no body. While nothing listens curl prints 000, and polling goes on.
  const auto answers = [&ping] { return run_shell(ping) == "204"; };
  switch (process_.wait_ready(answers, std::chrono::seconds(30), std::chrono::milliseconds(50))) {
    case ChildProcess::Readiness::ready: return;
    case ChildProcess::Readiness::exited:
      throw std::runtime_error("influxd exited at start; see " + log);
    case ChildProcess::Readiness::timed_out: break;
  }
  throw std::runtime_error("influxd did not answer /ping on port " + std::to_string(http_port_));
}

void InfluxdbServer::stop() { process_.stop(std::chrono::seconds(10)); }

InfluxdbServer::Reply InfluxdbServer::query(const std::string& q, const std::string& db) const {
  std::string url = "http://" + host_ + ":" + std::to_string(http_port_) + "/query";
  std::string command =
      "curl -s -G --max-time 10 -w '\\n%{http_code}' --data-urlencode " + shell_quote("q=" + q);
  if (!db.empty()) command += " --data-urlencode " + shell_quote("db=" + db);
  command += " " + shell_quote(url);
  std::string out = run_shell(command);
  // The status is the last line, after the body.
  const auto nl = out.rfind('\n');
  Reply reply;
  if (nl == std::string::npos) return reply;
  // curl appends a newline and the code, so "{}\n" arrives as "{}\n\n200" and splits into status
  // 200 and body "{}\n". A failed connection gives "\n000", hence status 0 and an empty body.
  reply.status = std::strtol(out.c_str() + nl + 1, nullptr, 10);
  reply.body = out.substr(0, nl);
  return reply;
}

}  // namespace rookwatchd::testing
