#include "status/status_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/errors.h"
#include "common/repeat_limit.h"
#include "common/unique_fd.h"

namespace rookwatchd::status {
namespace {

// Scrapes are rare and small: two threads answer them over epoll (libmicrohttpd's
// choice on Linux), so a few hundred open sockets cost them nothing.
constexpr unsigned kThreads = 2;

const RepeatKind kSlowRequest{spdlog::level::warn,
                              "connection closed for sending no whole request in time",
                              "connections closed for sending no whole request in time"};
const RepeatKind kIdleKeptAlive{spdlog::level::debug,
                                "kept-alive connection closed with no new request in time",
                                "kept-alive connections closed with no new request in time"};
const RepeatKind kAddressFull{spdlog::level::warn, "time an address reached its connection limit",
                              "times an address reached its connection limit"};
const RepeatKind kClientGone{spdlog::level::debug, "connection gone before its request ended",
                             "connections gone before their requests ended"};
const RepeatKind kServerMessage{spdlog::level::warn, "message from the HTTP server",
                                "messages from the HTTP server"};
const RepeatKind kServerFull{spdlog::level::warn, "connection refused with every connection taken",
                             "connections refused with every connection taken"};

// A burst of refusals ends when none has come for this long; the next one is shown again.
constexpr auto kQuietEndsBurst = std::chrono::seconds(10);

std::string address_text(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (addr == nullptr) return text;
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

int local_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
  if (addr.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  return -1;
}

std::string peer_address(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return address_text(reinterpret_cast<const sockaddr*>(&addr));
}

}  // namespace

// libmicrohttpd's time-out only counts silence, so a client that sends a header line
// every few seconds would hold its connection for ever. The guard gives each request
// kRequestTimeoutSecs until it is read whole, from the connection's start or, on a
// kept-alive connection, from the request's first line; a kept-alive connection waits
// kIdleTimeoutSecs for that line (a scraper keeps its connection between scrapes, which
// is no fault: that close is only a debug line). When a connection is late the guard shuts
// its socket down: libmicrohttpd then reads the end of the stream and closes the
// connection itself. It also counts the
// connections of each address, to say when one reaches its limit (libmicrohttpd refuses
// the rest without a word).
class ConnectionGuard {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionGuard(const StatusServer& server, int port) : server_(server), port_(port) {}
  ~ConnectionGuard() { stop(); }
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  void start() {
    thread_ = std::thread([this] { watch(); });
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void opened(MHD_Connection* connection) {
    // Each answer is read before the next call: libmicrohttpd 1.0 (Debian 13) answers
    // every kind in one union of the connection's, so asking for the address overwrites
    // the descriptor read before it.
    Open open;
    const MHD_ConnectionInfo* fd_info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    open.fd = fd_info != nullptr ? fd_info->connect_fd : -1;
    const MHD_ConnectionInfo* addr_info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    open.address = address_text(addr_info != nullptr ? addr_info->client_addr : nullptr);
    open.since = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    const unsigned held = ++per_address_[open.address];
    if (held == kPerAddressConnectionLimit) {
      note(kAddressFull, open.address + " holds " + std::to_string(held) +
                             " connections, the most one address may; more from it are "
                             "refused until one closes");
    }
    open_[connection] = std::move(open);
  }

  void closed(MHD_Connection* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = open_.find(connection);
    if (it == open_.end()) return;
    const auto count = per_address_.find(it->second.address);
    if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
    open_.erase(it);
  }

  // The request was read whole and its answer queued: no deadline while it is sent.
  void answered(MHD_Connection* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = open_.find(connection); it != open_.end()) it->second.reading = false;
  }

  // The answer went out: the connection waits for its next request.
  void completed(MHD_Connection* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = open_.find(connection); it != open_.end()) {
      it->second.reading = true;
      it->second.between = true;
      it->second.since = Clock::now();
    }
  }

  // A request's first line came; on a kept-alive connection its time starts now.
  void request_line(MHD_Connection* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = open_.find(connection); it != open_.end() && it->second.between) {
      it->second.between = false;
      it->second.since = Clock::now();
    }
  }

  // A line libmicrohttpd logs. Most are about one connection, and a client can cause
  // one per connection: they are counted like the refusals.
  void server_said(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (line.rfind("Server reached connection limit", 0) == 0) {
      note(kServerFull, std::to_string(kConnectionLimit) +
                            " connections are open, the most the endpoint takes; a new one "
                            "was closed");
    } else if (line.rfind("Connection socket is closed", 0) == 0 ||
               line.rfind("Connection was closed by remote side", 0) == 0) {
      // The client left, or this guard closed it (said above).
      note(kClientGone, line);
    } else {
      note(kServerMessage, line);
    }
  }

  const StatusServer& server() const { return server_; }

 private:
  struct Open {
    int fd = -1;
    std::string address;
    Clock::time_point since;
    bool reading = true;   // a request is due: its time runs
    bool between = false;  // kept alive, waiting for the next request's first line
  };

  // With mutex_ held.
  void note(const RepeatKind& kind, const std::string& line) {
    last_event_ = Clock::now();
    if (repeats_.note(kind) && server_.logger()) {
      server_.logger()->log(kind.level, "Status endpoint: {}", line);
    }
  }

  void watch() {
    const auto timeout = std::chrono::seconds(kRequestTimeoutSecs);
    const auto idle = std::chrono::seconds(kIdleTimeoutSecs);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; })) {
      const Clock::time_point now = Clock::now();
      for (auto& [connection, open] : open_) {
        if (!open.reading || now - open.since < (open.between ? idle : timeout)) continue;
        open.reading = false;  // once
        // The connection is in open_ until libmicrohttpd reports it closed, which it does
        // before it closes the socket; the check guards against a descriptor reused all
        // the same.
        if (open.fd < 0 || local_port(open.fd) != port_ || peer_address(open.fd) != open.address)
          continue;
        shutdown(open.fd, SHUT_RDWR);
        if (open.between) {
          note(kIdleKeptAlive, "closed the kept-alive connection from " + open.address +
                                   ": no new request within " + std::to_string(kIdleTimeoutSecs) +
                                   " s");
        } else {
          note(kSlowRequest, "closed the connection from " + open.address +
                                 ": no whole request within " +
                                 std::to_string(kRequestTimeoutSecs) + " s");
        }
      }
      const bool ended = repeats_.count() > 0 && now - last_event_ >= kQuietEndsBurst;
      for (const RepeatSummary& s : repeats_.due(ended)) {
        if (server_.logger()) server_.logger()->log(s.level, "Status endpoint: {}", s.line);
      }
    }
    for (const RepeatSummary& s : repeats_.due(true)) {
      if (server_.logger()) server_.logger()->log(s.level, "Status endpoint: {}", s.line);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unordered_map<MHD_Connection*, Open> open_;
  std::unordered_map<std::string, unsigned> per_address_;
  RepeatRun repeats_{std::chrono::seconds(60), 3};
  Clock::time_point last_event_{};
  const StatusServer& server_;
  std::thread thread_;
  int port_;
};

namespace {

// An IPv6 literal is bracketed so its colons stay apart from the port's: "::1" and 8080 give
// "[::1]:8080".
std::string endpoint(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                             : host + ":" + std::to_string(port);
}

// Binds and listens ourselves so a failure names its cause; libmicrohttpd then owns the
// socket and closes it when it stops.
UniqueFd listen_on(const std::string& host, int port, int* bound_port, bool* ipv6) {
  const std::string where = endpoint(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw StartupError("status: cannot listen on " + where + ": " + gai_strerror(rc));
  }
  std::string cause = "no address";
  UniqueFd fd;
  // Addresses are tried in the resolver's order and the first that both binds and listens wins.
  // `cause` is overwritten at each failure, so the error thrown below names the last one.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd s(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!s) {
      cause = std::strerror(errno);
      continue;
    }
    const int on = 1;
    // Lets a restarted daemon bind while connections of the previous one linger in TIME_WAIT.
    setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(s.get(), a->ai_addr, a->ai_addrlen) != 0 || listen(s.get(), 64) != 0) {
      cause = std::strerror(errno);
      continue;
    }
    *ipv6 = a->ai_family == AF_INET6;
    fd = std::move(s);
    break;
  }
  // Freed ahead of the throw so both outcomes release the list; `cause` is a copy and does not
  // point into it.
  freeaddrinfo(found);
  if (!fd) throw StartupError("status: cannot listen on " + where + ": " + cause);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Asks the socket rather than trusting `port`: with port 0 the kernel has picked one by now.
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  *bound_port = addr.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port)
                    : ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  return fd;
}

MHD_Result reply(MHD_Connection* connection, const StatusServer::Answer& a) {
  MHD_Response* response = MHD_create_response_from_buffer(
      a.body.size(), const_cast<char*>(a.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, a.content_type.c_str());
  for (const auto& [name, value] : a.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  if (a.status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  const MHD_Result rc = MHD_queue_response(connection, a.status, response);
  MHD_destroy_response(response);
  return rc;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char* /*version*/, const char* /*upload_data*/,
                      size_t* upload_data_size, void** req_cls) {
  ConnectionGuard& guard = *static_cast<ConnectionGuard*>(cls);
  const StatusServer& server = guard.server();
  // The first call only announces the headers; a body, if any, is read and ignored.
  static int announced;
  if (*req_cls == nullptr) {
    *req_cls = &announced;
    return MHD_YES;
  }
  if (*upload_data_size != 0) {
    *upload_data_size = 0;
    return MHD_YES;
  }
  StatusServer::Answer a;
  try {
    a = StatusServer::answer(server.sources(), method, url);
  } catch (const std::exception& e) {
    if (server.logger())
      server.logger()->error("Status endpoint: answering {} {} failed: {}", method, url, e.what());
    a = {MHD_HTTP_INTERNAL_SERVER_ERROR, "text/plain; charset=utf-8", "internal error\n", {}};
  }
  guard.answered(connection);
  return reply(connection, a);
}

void on_connection(void* cls, MHD_Connection* connection, void** /*socket_context*/,
                   MHD_ConnectionNotificationCode code) {
  ConnectionGuard& guard = *static_cast<ConnectionGuard*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    guard.opened(connection);
  } else {
    guard.closed(connection);
  }
}

void on_completed(void* cls, MHD_Connection* connection, void** /*req_cls*/,
                  MHD_RequestTerminationCode /*why*/) {
  static_cast<ConnectionGuard*>(cls)->completed(connection);
}

// The request's first line: returns the request's initial state, none.
void* on_request_line(void* cls, const char* /*uri*/, MHD_Connection* connection) {
  static_cast<ConnectionGuard*>(cls)->request_line(connection);
  return nullptr;
}

void on_mhd_log(void* cls, const char* format, va_list ap) {
  ConnectionGuard& guard = *static_cast<ConnectionGuard*>(cls);
  const Logger& logger = guard.server().logger();
  if (!logger) return;
  // libmicrohttpd hands its own printf format with its arguments.
  char text[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(text, sizeof text, format, ap);
#pragma GCC diagnostic pop
  std::string line(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  guard.server_said(line);
}

// The page and the API read the store afresh; a store that is down is said on the page
// (200, so the rest of it still shows) and answered 503 by the API.
StatusServer::Answer page_answer(const StatusSources& sources, const std::string& path) {
  const double now = sources.now ? sources.now() : 0;
  ObjectsView view = sources.objects();
  if (path == "/api/objects") {
    const unsigned status = view.error.empty() ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE;
    return {status,
            kJsonContentType,
            objects_api_json(now, view),
            {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}}};
  }
  PageInput input;
  input.now = now;
  input.objects = std::move(view);
  if (sources.runs) input.runs = sources.runs();
  if (sources.heartbeat) input.heartbeat = sources.heartbeat();
  return {MHD_HTTP_OK, kPageContentType, render_status_page(input), page_headers()};
}

constexpr std::string_view kObjectPath = "/objects/";
constexpr std::string_view kObjectApiPath = "/api/objects/";

// /objects/<id> and /api/objects/<id>: the id as libmicrohttpd decoded it from the path.
// Not tracked: 404; the store unreadable: 503; each as a page or as JSON.
StatusServer::Answer object_answer(const StatusSources& sources, const std::string& path) {
  const bool api = path.rfind(kObjectApiPath, 0) == 0;
  const std::string objid = path.substr(api ? kObjectApiPath.size() : kObjectPath.size());
  const ObjectLookup found = sources.object(objid);
  const double now = sources.now ? sources.now() : 0;
  const unsigned status = found.detail          ? MHD_HTTP_OK
                          : found.error.empty() ? MHD_HTTP_NOT_FOUND
                                                : MHD_HTTP_SERVICE_UNAVAILABLE;
  if (api) {
    return {status,
            kJsonContentType,
            found.detail ? object_api_json(*found.detail)
                         : object_api_error(found.error.empty() ? "no such object" : found.error),
            {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}}};
  }
  return {status, kPageContentType,
          found.detail
              ? render_object_view(now, *found.detail)
              : render_object_missing(
                    objid, found.error.empty() ? "no such object is tracked" : found.error),
          object_view_headers()};
}

bool is_object_path(const std::string& path) {
  for (const std::string_view prefix : {kObjectPath, kObjectApiPath}) {
    if (path.size() > prefix.size() && path.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

StatusServer::Answer StatusServer::answer(const StatusSources& sources, const std::string& method,
                                          const std::string& path) {
  const char* text = "text/plain; charset=utf-8";
  const bool page = sources.objects && (path == "/" || path == "/api/objects");
  const bool object = sources.object && is_object_path(path);
  if (path != "/metrics" && path != "/health" && !page && !object) {
    return {MHD_HTTP_NOT_FOUND, text, "not found\n", {}};
  }
  if (method != "GET" && method != "HEAD") {
    return {MHD_HTTP_METHOD_NOT_ALLOWED, text, "method not allowed\n", {}};
  }
  if (path == "/metrics") return {MHD_HTTP_OK, kMetricsContentType, sources.metrics(), {}};
  if (page) return page_answer(sources, path);
  if (object) return object_answer(sources, path);
  if (const auto problem = sources.health()) {
    return {MHD_HTTP_SERVICE_UNAVAILABLE, text, *problem + "\n", {}};
  }
  return {MHD_HTTP_OK, text, "ok\n", {}};
}

StatusServer::StatusServer(const std::string& host, int port, StatusSources sources, Logger logger)
    : sources_(std::move(sources)), logger_(std::move(logger)) {
  bool ipv6 = false;
  UniqueFd fd = listen_on(host, port, &port_, &ipv6);
  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG;
  if (ipv6) flags |= MHD_USE_IPv6;
  guard_ = std::make_unique<ConnectionGuard>(*this, port_);
  ConnectionGuard* guard = guard_.get();
  // The logger first, so that libmicrohttpd reports even the other options through it.
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &on_request, guard, MHD_OPTION_EXTERNAL_LOGGER, &on_mhd_log,
      guard, MHD_OPTION_LISTEN_SOCKET, fd.get(), MHD_OPTION_THREAD_POOL_SIZE, kThreads,
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSecs, MHD_OPTION_CONNECTION_LIMIT,
      kConnectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerAddressConnectionLimit,
      MHD_OPTION_NOTIFY_CONNECTION, &on_connection, guard, MHD_OPTION_NOTIFY_COMPLETED,
      &on_completed, guard, MHD_OPTION_URI_LOG_CALLBACK, &on_request_line, guard, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    throw StartupError("status: cannot listen on " + endpoint(host, port) +
                       ": the HTTP server did not start");
  }
  fd.release();
  guard_->start();
}

StatusServer::~StatusServer() {
  // The guard's thread first; its callbacks still run while libmicrohttpd closes the
  // connections left.
  if (guard_) guard_->stop();
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

}  // namespace rookwatchd::status
