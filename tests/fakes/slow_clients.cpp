#include "slow_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace rookwatchd::testing {
namespace {

double seconds_since(SlowClients::Clock::time_point start) {
  return std::chrono::duration<double>(SlowClients::Clock::now() - start).count();
}

}  // namespace

int connect_from(const char* source, int port, std::chrono::milliseconds wait) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

SlowClients::SlowClients(const char* source, int port, int count, std::chrono::milliseconds every)
    : every_(every) {
  for (int i = 0; i < count; ++i) {
    Client c;
    c.fd = connect_from(source, port);
    c.start = Clock::now();
    if (c.fd >= 0) {
      const std::string line = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      (void)!send(c.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      c.closed_after = 0;
    }
    clients_.push_back(c);
  }
  thread_ = std::thread([this] { run(); });
}

SlowClients::~SlowClients() {
  stop_ = true;
  thread_.join();
  for (const Client& c : clients_)
    if (c.fd >= 0) close(c.fd);
}

void SlowClients::run() {
  Clock::time_point next = Clock::now() + every_;
  while (!stop_) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < clients_.size(); ++i) {
        if (clients_[i].closed_after >= 0) continue;
        fds.push_back({clients_[i].fd, POLLIN | POLLRDHUP, 0});
        which.push_back(i);
      }
    }
    poll(fds.data(), fds.size(), 50);
    const bool send_now = Clock::now() >= next;
    if (send_now) next += every_;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t k = 0; k < fds.size(); ++k) {
      Client& c = clients_[which[k]];
      bool gone = false;
      if ((fds[k].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        char buf[512];
        gone = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
      }
      if (!gone && send_now) {
        const std::string line = "X-Slow-" + std::to_string(c.lines) + ": x\r\n";
        gone = send(c.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
        if (!gone) ++c.lines;
      }
      if (gone) c.closed_after = seconds_since(c.start);
    }
  }
}

}  // namespace rookwatchd::testing
