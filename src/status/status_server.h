// StatusServer: the optional HTTP status endpoint (configuration section `status`).
// GET /metrics answers the registry's text in the Prometheus exposition format 0.0.4;
// GET /health answers 200 "ok" or 503 with the reason (every problem that holds, on one
// line: status::health_text); GET / the status page and GET
// /api/objects the tracked objects as JSON (status_page.h), when the sources for them
// are given; other paths 404, other methods 405. HEAD is answered like GET, without the
// body. Nothing a request asks changes anything.
//
// Started by run_daemon's main thread once the service threads run, stopped in the
// orderly stop; the server serves from libmicrohttpd's own small thread pool, which
// calls `sources` concurrently: they must be thread-safe and never throw (an exception
// still answers 500 and is logged). The constructor binds and listens before it
// returns and throws StartupError "status: cannot listen on <host>:<port>: <cause>";
// the destructor stops the server and waits for its threads.
//
// No client can take the endpoint from the others: at most kConnectionLimit connections
// are open at once and kPerAddressConnectionLimit from one address (further ones are
// accepted and closed at once); a connection that has not sent a whole request within
// kRequestTimeoutSecs of its start (kept alive: of the request's first line) is closed
// however steadily it trickles bytes; a kept-alive connection waits kIdleTimeoutSecs
// for its next request, and one silent that long while its answer is sent is closed too. Each of
// these is logged, a burst of them as a few lines and a count.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "status/status_page.h"

struct MHD_Daemon;

namespace rookwatchd::status {

inline constexpr unsigned kConnectionLimit = 256;
inline constexpr unsigned kPerAddressConnectionLimit = 16;
inline constexpr unsigned kRequestTimeoutSecs = 5;
inline constexpr unsigned kIdleTimeoutSecs = 10;

class ConnectionGuard;

struct StatusSources {
  std::function<std::string()> metrics;
  // Empty when healthy, otherwise the reason, one line.
  std::function<std::optional<std::string>()> health;
  // The page's parts; without `objects` neither / nor /api/objects is served. Each reads
  // what it shows afresh at every request.
  std::function<double()> now;  // unix seconds
  std::function<ObjectsView()> objects;
  std::function<std::vector<RuleRun>()> runs;
  std::function<Heartbeat()> heartbeat;
};

class StatusServer {
 public:
  StatusServer(const std::string& host, int port, StatusSources sources, Logger logger);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // The port listened on (the one asked for, or the kernel's choice for port 0).
  int port() const { return port_; }

  const StatusSources& sources() const { return sources_; }
  const Logger& logger() const { return logger_; }

  // What one request gets; public for tests.
  struct Answer {
    unsigned status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  };
  static Answer answer(const StatusSources& sources, const std::string& method,
                       const std::string& path);

 private:
  StatusSources sources_;
  Logger logger_;
  std::unique_ptr<ConnectionGuard> guard_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
};

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr const char* kPageContentType = "text/html; charset=utf-8";
inline constexpr const char* kJsonContentType = "application/json";

}  // namespace rookwatchd::status
