// StatusServer: the optional HTTP status endpoint (configuration section `status`).
// GET /metrics answers the registry's text in the Prometheus exposition format 0.0.4;
// GET /health 200 "ok" or 503 with every problem that holds (status::health_text); GET /
// the status page and GET /api/objects the tracked objects as JSON (status_page.h), GET
// /objects/<id> one object's view and GET /api/objects/<id> it as JSON (object_view.h;
// the id percent-encoded in the path), when their sources are given; other paths 404, other methods
// 405, HEAD as GET without the body. Nothing a request asks changes anything.
//
// The constructor binds and listens before it returns, or throws StartupError "status:
// cannot listen on <host>:<port>: <cause>"; the destructor stops the server and waits
// for its threads. libmicrohttpd's own thread pool calls `sources` concurrently: they
// must be thread-safe and never throw (an exception still answers 500 and is logged).
// The connection limits that keep one client from taking the endpoint from the others
// are the constants below; status_server.md beside this header tells how they act.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "status/object_view.h"
#include "status/status_page.h"

struct MHD_Daemon;

namespace rookwatchd::status {

inline constexpr unsigned kConnectionLimit = 256;
inline constexpr unsigned kPerAddressConnectionLimit = 16;
inline constexpr unsigned kRequestTimeoutSecs = 5;
inline constexpr unsigned kIdleTimeoutSecs = 10;

class ConnectionGuard;

// What a look-up of one object found: the object, none (`detail` empty, `error` empty:
// not tracked), or the store's error.
struct ObjectLookup {
  std::optional<ObjectDetail> detail;
  std::string error;
};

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
  // One object and its history, for /objects/<id> and /api/objects/<id>; without it
  // neither is served.
  std::function<ObjectLookup(const std::string& objid)> object;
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
