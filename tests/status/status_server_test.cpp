// The status endpoint over a real loopback connection.
#include "status/status_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/errors.h"

namespace rookwatchd::status {
namespace {

// One HTTP/1.0 request; the whole answer as the server wrote it.
std::string request(int port, const std::string& method, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "connect failed";
  }
  const std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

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
  StatusServer up("127.0.0.1", 0, sources(true), nullptr);
  StatusServer down("127.0.0.1", 0, sources(false), nullptr);
  for (const Case& c : cases) {
    const std::string answer = request((c.healthy ? up : down).port(), c.method, c.path);
    const std::string what = std::string(c.method) + " " + c.path + ":\n" + answer;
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
        "Cache-Control: no-store", "<td class=\"id\">logquery:r</td>"}},
      {false, "GET", "/", "HTTP/1.1 200", {"connection refused"}},
      {true,
       "GET",
       "/api/objects",
       "HTTP/1.1 200",
       {"Content-Type: application/json", "X-Content-Type-Options: nosniff",
        "\"objects\": [{\"rule\": \"logquery:r\""}},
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
    StatusServer second("127.0.0.1", first.port(), sources(true), nullptr);
    FAIL() << "a second server listened on " << where;
  } catch (const StartupError& e) {
    EXPECT_EQ(std::string(e.what()),
              "status: cannot listen on " + where + ": Address already in use");
  }
}

}  // namespace
}  // namespace rookwatchd::status
