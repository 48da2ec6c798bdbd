#include "status/status_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/errors.h"
#include "common/unique_fd.h"

namespace rookwatchd::status {
namespace {

// Scrapes are rare and small: two threads answer them, and a client that stalls is cut
// off rather than holding a thread.
constexpr unsigned kThreads = 2;
constexpr unsigned kConnectionTimeoutSecs = 10;
constexpr unsigned kConnectionLimit = 64;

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
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd s(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!s) {
      cause = std::strerror(errno);
      continue;
    }
    const int on = 1;
    setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(s.get(), a->ai_addr, a->ai_addrlen) != 0 || listen(s.get(), 64) != 0) {
      cause = std::strerror(errno);
      continue;
    }
    *ipv6 = a->ai_family == AF_INET6;
    fd = std::move(s);
    break;
  }
  freeaddrinfo(found);
  if (!fd) throw StartupError("status: cannot listen on " + where + ": " + cause);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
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
  const StatusServer& server = *static_cast<const StatusServer*>(cls);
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
  return reply(connection, a);
}

void on_mhd_log(void* cls, const char* format, va_list ap) {
  const Logger& logger = static_cast<const StatusServer*>(cls)->logger();
  if (!logger) return;
  // libmicrohttpd hands its own printf format with its arguments.
  char text[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(text, sizeof text, format, ap);
#pragma GCC diagnostic pop
  std::string line(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  logger->warn("Status endpoint: {}", line);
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

}  // namespace

StatusServer::Answer StatusServer::answer(const StatusSources& sources, const std::string& method,
                                          const std::string& path) {
  const char* text = "text/plain; charset=utf-8";
  const bool page = sources.objects && (path == "/" || path == "/api/objects");
  if (path != "/metrics" && path != "/health" && !page) {
    return {MHD_HTTP_NOT_FOUND, text, "not found\n", {}};
  }
  if (method != "GET" && method != "HEAD") {
    return {MHD_HTTP_METHOD_NOT_ALLOWED, text, "method not allowed\n", {}};
  }
  if (path == "/metrics") return {MHD_HTTP_OK, kMetricsContentType, sources.metrics(), {}};
  if (page) return page_answer(sources, path);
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
  // The logger first, so that libmicrohttpd reports even the other options through it.
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, this,
                             MHD_OPTION_EXTERNAL_LOGGER, &on_mhd_log, this,
                             MHD_OPTION_LISTEN_SOCKET, fd.get(), MHD_OPTION_THREAD_POOL_SIZE,
                             kThreads, MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSecs,
                             MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    throw StartupError("status: cannot listen on " + endpoint(host, port) +
                       ": the HTTP server did not start");
  }
  fd.release();
}

StatusServer::~StatusServer() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

}  // namespace rookwatchd::status
