// What the tests of several coordinated daemons share: a stack whose rules each answer
// with one host whose document count moves from search to search (rc 0, 1, 1, 2, 2, 0,
// over and over), so most searches change a state, and readers of who searched what.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "daemon_stack.h"

namespace rookwatchd::testing::coordinated_stack {

using namespace std::chrono_literals;
using Json = SearchDouble::Json;

constexpr int kPeriod = 2;  // seconds
constexpr int kRules = 60;
// Document counts against warning 2 / critical 5.
constexpr int kCounts[] = {1, 3, 3, 7, 7, 1};
inline std::string rule_name(int i) { return "r" + std::to_string(i); }
inline std::string index_of(int i) { return "idx-" + rule_name(i); }

inline Json terms_response(int rule, int count, double delay = 0) {
  Json body = Json::parse(read_sample("terms-agg-8x.json"));
  Json aggregation = body["aggregations"]["genres"];
  aggregation["buckets"] =
      Json::array({{{"key", rule_name(rule) + "-host"}, {"doc_count", count}}});
  body["aggregations"] = {{"hosts", aggregation}};
  Json response = {{"body", body}};
  if (delay > 0) response["delay"] = delay;
  return response;
}

inline void seed(DaemonStack& stack, int rules, double delay = 0) {
  for (int i = 0; i < rules; ++i) {
    Value rule = DaemonStack::aggregate_rule(rule_name(i), index_of(i));
    rule["alert_object"] = "obj-" + rule_name(i);
    stack.put_rule(rule_name(i), rule);
    Json responses = Json::array();
    for (const int count : kCounts) responses.push_back(terms_response(i, count, delay));
    stack.search().set_responses(index_of(i), responses);
  }
}

inline StackOptions coordinated(const std::string& instance) {
  StackOptions options;
  options.workers = 4;
  options.check_interval = kPeriod;
  options.log_level = "INFO";
  options.config_patch = Value{{"coordination", {{"enabled", true}, {"instance", instance}}}};
  return options;
}

inline Value instance(const std::string& name) {
  return Value{{"coordination", {{"instance", name}}}};
}

// When each rule was searched, in order, by index.
inline std::map<std::string, std::vector<double>> searches(DaemonStack& stack) {
  std::map<std::string, std::vector<double>> times;
  for (const Json& r : stack.search().requests()) {
    if (r["index"].is_string()) times[r["index"].get<std::string>()].push_back(r["time"]);
  }
  for (auto& [index, t] : times) std::sort(t.begin(), t.end());
  return times;
}

inline double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The heartbeat's share of each daemon at its last pass.
inline int last_share(DaemonProcess& daemon) {
  static const std::regex share(R"(running ([0-9]+) of ([0-9]+) enabled rules)");
  int last = -1;
  for (const std::string& line : daemon.err_lines()) {
    std::smatch m;
    if (line.find("Pass done:") != std::string::npos && std::regex_search(line, m, share)) {
      last = std::stoi(m[1].str());
    }
  }
  return last;
}

inline void stop_all(DaemonStack& stack) {
  for (DaemonProcess* peer : stack.peers()) peer->send_signal(SIGINT);
  EXPECT_EQ(stack.stop(), 0) << stack.diagnostics();
  for (DaemonProcess* peer : stack.peers()) {
    const auto status = peer->wait_exit(30s);
    if (status.has_value()) {
      EXPECT_TRUE(*status == 0 || *status == -SIGKILL) << *status;
    }
  }
}

// The receiver's alerts per object, in order: no state alerted twice in a row.
inline void expect_no_alert_twice(DaemonStack& stack) {
  std::map<std::string, std::vector<unsigned>> by_object;
  for (const ReceivedAlert& a : stack.alerts()) by_object[a.host + "/" + a.object].push_back(a.rc);
  for (const auto& [object, rcs] : by_object) {
    for (std::size_t i = 1; i < rcs.size(); ++i) {
      EXPECT_NE(rcs[i], rcs[i - 1]) << object << ": alert " << i << " repeats the state";
    }
  }
}

// Searches of one rule closer together than `window` (from `from` on), each named with
// its rule and times in `doubles`.
inline int searched_twice(const std::map<std::string, std::vector<double>>& times, double from,
                          double window, std::vector<std::string>* doubles = nullptr) {
  int twice = 0;
  for (const auto& [index, t] : times) {
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (t[i - 1] < from || t[i] - t[i - 1] >= window) continue;
      ++twice;
      if (doubles != nullptr) {
        doubles->push_back(index + " at " + std::to_string(t[i - 1] - from) + " and " +
                           std::to_string(t[i] - from));
      }
    }
  }
  return twice;
}

}  // namespace rookwatchd::testing::coordinated_stack
