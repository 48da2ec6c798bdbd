// The status endpoint over a real loopback connection.
#include "status/status_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "log_capture.h"
#include "slow_clients.h"

namespace rookwatchd::status {
namespace {

using testing::connect_from;
using testing::SlowClients;

// One HTTP/1.0 request; the whole answer as the server wrote it.
std::string request(int port, const std::string& method, const std::string& path,
                    const char* source = "127.0.0.1") {
  const int fd = connect_from(source, port);
  if (fd < 0) return "connect failed";
  const std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Fixed callbacks in place of the daemon's. An empty health result means healthy; a text becomes
// the body of the 503 answer.
StatusSources sources(bool healthy) {
  StatusSources s;
  s.metrics = [] { return std::string("# TYPE x gauge\nx 1\n"); };
  s.health = [healthy]() -> std::optional<std::string> {
    if (healthy) return std::nullopt;
    return std::string("the last pass finished 99 seconds ago");
  };
  return s;
}

TEST(StatusServer, AnswersEachPathAndMethod) {
  struct Case {
    bool healthy;
    const char* method;
    const char* path;
    const char* status_line;
    const char* part;  // a part of the answer
  };
  // HEAD is checked by its Content-Length of 3, the size of "ok\n". "/metrics/x" has to give 404,
  // so paths match whole and not by their start.
  const std::vector<Case> cases = {
      {true, "GET", "/metrics", "HTTP/1.1 200",
       "Content-Type: text/plain; version=0.0.4; charset=utf-8"},
      {true, "GET", "/metrics", "HTTP/1.1 200", "\r\n\r\n# TYPE x gauge\nx 1\n"},
      {true, "GET", "/health", "HTTP/1.1 200", "\r\n\r\nok\n"},
      {false, "GET", "/health", "HTTP/1.1 503", "\r\n\r\nthe last pass finished 99 seconds ago\n"},
      {true, "HEAD", "/health", "HTTP/1.1 200", "Content-Length: 3"},
      {true, "GET", "/", "HTTP/1.1 404", "not found"},
      {true, "GET", "/metrics/x", "HTTP/1.1 404", "not found"},
      {true, "POST", "/metrics", "HTTP/1.1 405", "Allow: GET, HEAD"},
      {true, "DELETE", "/health", "HTTP/1.1 405", "method not allowed"},
  };
  // Port 0 lets the system pick a free port, which port() then reports. Health is fixed per
  // server, so there is one for each outcome.
  StatusServer up("127.0.0.1", 0, sources(true), nullptr);
  StatusServer down("127.0.0.1", 0, sources(false), nullptr);
  for (const Case& c : cases) {
    const std::string answer = request((c.healthy ? up : down).port(), c.method, c.path);
    const std::string what = std::string(c.method) + " " + c.path + ":\n" + answer;
    // rfind with position 0 can match only at the start, so this tests that the answer begins with
    // the status line.
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << what;
    EXPECT_NE(answer.find(c.part), std::string::npos) << what;
  }
}

// The page's sources: one object, or a store that cannot be read.
StatusSources page_sources(bool store_up) {
  StatusSources s = sources(true);
  s.now = [] { return 1.8e9; };
  s.objects = [store_up] {
    ObjectsView view;
    if (!store_up) {
      view.error = "state store 127.0.0.1: connection refused";
      return view;
    }
    TrackedObject o;
    o.objid = "logquery:r:h:o";
    o.rule_key = "logquery:r";
    o.severity = Severity::kWarning;
    o.record = Value{{"id", o.objid}, {"state", 1}};
    o.link = "https://ui.example/d?h=a%26b";
    view.objects.push_back(o);
    return view;
  };
  return s;
}

TEST(StatusServer, ServesThePageAndTheObjectsReadOnlyWithTheirHeaders) {
  struct Case {
    bool store_up;
    const char* method;
    const char* path;
    const char* status_line;
    std::vector<const char*> parts;
  };
  const std::vector<Case> cases = {
      {true,
       "GET",
       "/",
       "HTTP/1.1 200",
       {"Content-Type: text/html; charset=utf-8", "Content-Security-Policy: default-src 'none'; ",
        "script-src 'sha256-", "X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer",
        "Cache-Control: no-store", "<td class=\"id\">logquery:r</td>",
        "href=\"https://ui.example/d?h=a%26b\">documents</a>"}},
      {false, "GET", "/", "HTTP/1.1 200", {"connection refused"}},
      {true,
       "GET",
       "/api/objects",
       "HTTP/1.1 200",
       {"Content-Type: application/json", "X-Content-Type-Options: nosniff",
        "\"objects\": [{\"rule\": \"logquery:r\"", "\"link\": \"https://ui.example/d?h=a%26b\""}},
      {false,
       "GET",
       "/api/objects",
       "HTTP/1.1 503",
       {"\"error\": \"state store 127.0.0.1: connection refused\""}},
      {true, "HEAD", "/", "HTTP/1.1 200", {"Content-Security-Policy"}},
      {true, "POST", "/", "HTTP/1.1 405", {"Allow: GET, HEAD"}},
      {true, "PUT", "/api/objects", "HTTP/1.1 405", {"method not allowed"}},
      {true, "GET", "/api/objects/x", "HTTP/1.1 404", {"not found"}},
  };
  StatusServer up("127.0.0.1", 0, page_sources(true), nullptr);
  StatusServer down("127.0.0.1", 0, page_sources(false), nullptr);
  for (const Case& c : cases) {
    const std::string answer = request((c.store_up ? up : down).port(), c.method, c.path);
    const std::string what = std::string(c.method) + " " + c.path + ":\n" + answer;
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << what;
    for (const char* part : c.parts)
      EXPECT_NE(answer.find(part), std::string::npos) << part << what;
  }
}

TEST(StatusServer, APortInUseIsAStartupErrorNamingIt) {
  StatusServer first("127.0.0.1", 0, sources(true), nullptr);
  const std::string where = "127.0.0.1:" + std::to_string(first.port());
  try {
    // Listening happens in the constructor, so a taken port shows as an exception here and not at
    // the first request.
    StatusServer second("127.0.0.1", first.port(), sources(true), nullptr);
    FAIL() << "a second server listened on " << where;
  } catch (const StartupError& e) {
    EXPECT_EQ(std::string(e.what()),
              "status: cannot listen on " + where + ": Address already in use");
  }
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string all_lines(testing::CapturingSink& sink) {
  std::string out;
  for (const std::string& line : sink.lines()) out += line + "\n";
  return out;
}

Logger capturing_logger(const std::shared_ptr<testing::CapturingSink>& sink) {
  return make_logger(spdlog::level::debug, sink);
}

// 200 sockets from 127.0.0.2 trickling a header line every 2 s would hold their
// connections for as long as they keep it up (the idle time-out never fires); the
// endpoint takes 16 of them, refuses the rest, closes the 16 when their request
// time is up, and answers another address meanwhile.
TEST(StatusServer, SlowClientsFromOneAddressLeaveTheEndpointToOthers) {
  auto sink = std::make_shared<testing::CapturingSink>();
  auto server =
      std::make_unique<StatusServer>("127.0.0.1", 0, sources(true), capturing_logger(sink));
  const int port = server->port();
  const Clock::time_point start = Clock::now();
  SlowClients slow("127.0.0.2", port, 200, std::chrono::seconds(2));
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const Clock::time_point asked = Clock::now();
  const std::string answer = request(port, "GET", "/metrics", "127.0.0.3");
  const double took = seconds_since(asked);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_LT(took, 5.0);
  std::printf("/metrics from another address answered in %.3f s with %d slow sockets open\n", took,
              slow.open());
  // The address at its limit gets nothing more.
  EXPECT_EQ(request(port, "GET", "/metrics", "127.0.0.2").find("HTTP/1.1"), std::string::npos);
  // Those past the limit are closed at once (in a burst some wait in the listen queue
  // until the server's threads next wake, here at the first trickled line, 2 s in).
  while (slow.open() > static_cast<int>(kPerAddressConnectionLimit) && seconds_since(start) < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(slow.open(), static_cast<int>(kPerAddressConnectionLimit));
  for (const auto& [after, lines] : slow.closed()) EXPECT_LT(after, 3.0);

  while (slow.open() > 0 && seconds_since(start) < kRequestTimeoutSecs + 4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(slow.open(), 0);
  int held = 0;
  for (const auto& [after, lines] : slow.closed()) {
    if (after < 3.0) continue;
    ++held;
    // Closed for its request time, not for silence: it had kept sending.
    EXPECT_GE(after, kRequestTimeoutSecs - 0.5);
    EXPECT_LE(after, kRequestTimeoutSecs + 3.0);
    EXPECT_GE(lines, 1);
  }
  EXPECT_EQ(held, static_cast<int>(kPerAddressConnectionLimit));
  // Once they are gone, the address gets in again.
  EXPECT_EQ(request(port, "GET", "/health", "127.0.0.2").rfind("HTTP/1.1 200", 0), 0u);

  server.reset();  // says what it held back
  EXPECT_EQ(sink->lines_with({"[WARNING]",
                              "Status endpoint: 127.0.0.2 holds 16 connections, "
                              "the most one address may"})
                .size(),
            1u);
  const auto full_lines =
      sink->lines_with({"[WARNING]",
                        "Status endpoint: closed the connection from 127.0.0.2: no whole request "
                        "within 5 s"});
  EXPECT_EQ(full_lines.size(), 3u);
  EXPECT_EQ(sink->lines_with({"Status endpoint: ... and 13 more connections closed for sending "
                              "no whole request in time"})
                .size(),
            1u)
      << all_lines(*sink);
}

// A request head that stops coming is closed at its request time, well before the idle
// time-out, with one WARNING naming the address; a kept-alive connection may wait
// longer than that between requests (a scraper's does), and is answered again.
TEST(StatusServer, ARequestThatStopsComingIsClosedAtItsTime) {
  static_assert(kRequestTimeoutSecs + 2 < kIdleTimeoutSecs);
  auto sink = std::make_shared<testing::CapturingSink>();
  StatusServer server("127.0.0.1", 0, sources(true), capturing_logger(sink));
  const int port = server.port();
  SlowClients stalled("127.0.0.1", server.port(), 1, std::chrono::hours(1));

  const int kept = connect_from("127.0.0.4", port);
  ASSERT_GE(kept, 0);
  auto ask = [&] {
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(kept, req.data(), req.size(), MSG_NOSIGNAL) < 0) return std::string("send failed");
    std::string out;
    char buf[4096];
    while (out.find("\r\n\r\nok\n") == std::string::npos) {
      const ssize_t n = read(kept, buf, sizeof buf);
      if (n <= 0) return out + "(closed)";
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  };
  EXPECT_EQ(ask().rfind("HTTP/1.1 200", 0), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(kRequestTimeoutSecs * 1000 + 1500));
  const std::string again = ask();
  EXPECT_EQ(again.rfind("HTTP/1.1 200", 0), 0u) << again;
  close(kept);

  const auto closed = stalled.closed();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_GE(closed[0].first, kRequestTimeoutSecs - 0.5);
  EXPECT_LE(closed[0].first, kRequestTimeoutSecs + 2.0);
  EXPECT_EQ(sink->lines_with({"[WARNING]",
                              "Status endpoint: closed the connection from "
                              "127.0.0.1: no whole request within 5 s"})
                .size(),
            1u)
      << all_lines(*sink);
  EXPECT_TRUE(sink->lines_with({"127.0.0.4"}).empty()) << all_lines(*sink);
}

// Addresses enough to take every connection, each trickling a header line every 2 s:
// a new connection waits in the listen queue until one is closed at its request time,
// so a probe from yet another address is answered within about that time; the burst is
// said in a few lines and a count, not a line per connection.
TEST(StatusServer, WithEveryConnectionTakenAProbeWaitsOnlyForTheRequestTime) {
  auto sink = std::make_shared<testing::CapturingSink>();
  auto server =
      std::make_unique<StatusServer>("127.0.0.1", 0, sources(true), capturing_logger(sink));
  constexpr int kAddresses = kConnectionLimit / kPerAddressConnectionLimit + 2;
  std::vector<std::unique_ptr<SlowClients>> groups;
  for (int i = 1; i <= kAddresses; ++i) {
    const std::string source = "127.0.1." + std::to_string(i);
    groups.push_back(std::make_unique<SlowClients>(
        source.c_str(), server->port(), kPerAddressConnectionLimit, std::chrono::seconds(2)));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const Clock::time_point asked = Clock::now();
  const int probe = connect_from("127.0.0.3", server->port(), std::chrono::seconds(15));
  ASSERT_GE(probe, 0);
  const std::string req = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(probe, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = read(probe, buf, sizeof buf)) > 0;) {
    answer.append(buf, static_cast<size_t>(n));
  }
  close(probe);
  const double took = seconds_since(asked);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_LT(took, kRequestTimeoutSecs + 2.5);
  std::printf("/metrics answered in %.3f s with every connection taken\n", took);

  groups.clear();
  server.reset();
  EXPECT_EQ(
      sink->lines_with({"[WARNING]", "holds 16 connections, the most one address may"}).size(), 3u)
      << all_lines(*sink);
  EXPECT_LE(sink->lines().size(), 15u) << all_lines(*sink);
}

}  // namespace
}  // namespace rookwatchd::status
