#include "http_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace rookwatchd::testing {
namespace {

constexpr int kPollMs = 50;
constexpr int kReadTimeoutMs = 5000;
constexpr std::size_t kRequestMax = std::size_t{16} * 1024 * 1024;

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Reads until `want` bytes are in `buffer` or the peer stops sending; false on a time-out
// or a closed connection.
bool read_more(int fd, std::string& buffer) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, kReadTimeoutMs) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return buffer.size() <= kRequestMax;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

HttpStub::HttpStub(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("HttpStub: socket: " + std::string(strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const std::string cause = strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("HttpStub: cannot listen on 127.0.0.1: " + cause);
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpStub::~HttpStub() {
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
}

void HttpStub::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void HttpStub::answer(int fd) {
  std::string buffer;
  std::size_t head_end = std::string::npos;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(fd, buffer)) return;
  }
  const std::string head = buffer.substr(0, head_end);
  std::size_t length = 0;
  Request request;
  bool readable = false;
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto first = line.find(' ');
  const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
  if (second != std::string::npos) {
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    readable = true;
  }
  const std::string lowered = lower(head);
  if (const auto at = lowered.find("\r\ncontent-length:"); at != std::string::npos) {
    try {
      length = std::stoul(lowered.substr(at + 17));
    } catch (const std::exception&) {
      readable = false;
    }
  }
  if (lowered.find("\r\ntransfer-encoding:") != std::string::npos) readable = false;
  Reply reply;
  if (readable && length <= kRequestMax) {
    while (buffer.size() < head_end + 4 + length) {
      if (!read_more(fd, buffer)) return;
    }
    request.body = buffer.substr(head_end + 4, length);
    reply = handler_(request);
  } else {
    reply = Reply{400, "not a request this stub reads", "text/plain"};
  }
  write_all(fd, "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) +
                    "\r\nContent-Type: " + reply.content_type +
                    "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                    "\r\nConnection: close\r\n\r\n" + reply.body);
}

}  // namespace rookwatchd::testing
