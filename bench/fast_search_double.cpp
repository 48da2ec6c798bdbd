// fast_search_double: a search service that answers every request with one pre-rendered
// body after a fixed delay, for throughput benchmarks of the whole daemon. The Python
// double in tests/fakes renders each answer and tops out near 800 searches/s; this one
// holds thousands of connections in one epoll loop and keeps no thread per request, so
// the delay, not the double, sets how long a search takes.
//
//   fast_search_double --body FILE [--host 127.0.0.1] [--port 0] [--delay-ms 50]
//
// Prints "PORT <n>" on standard output once it listens, then serves until SIGTERM or
// SIGINT. Every request (any method, any path, keep-alive honoured) gets 200 and the
// file's bytes as they are. Every answer waits the same delay, so the requests waiting
// form a FIFO and the loop's only timer is the oldest one's deadline. A connection that
// closes while its answer waits is forgotten; its answer is dropped when it falls due.
// Counts answered requests and prints "SERVED <n>" on standard error at exit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int delay_ms = 50;
  std::string body_file;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fast_search_double: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--host") {
      o.host = argv[i + 1];
    } else if (flag == "--port") {
      o.port = std::atoi(argv[i + 1]);
    } else if (flag == "--delay-ms") {
      o.delay_ms = std::atoi(argv[i + 1]);
    } else if (flag == "--body") {
      o.body_file = argv[i + 1];
    } else {
      std::fprintf(stderr, "fast_search_double: unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  if (o.body_file.empty()) {
    std::fprintf(stderr, "fast_search_double: --body FILE is required\n");
    std::exit(2);
  }
  return o;
}

struct Conn {
  std::uint64_t generation = 0;
  std::string in;
  std::string out;
  size_t out_sent = 0;
};

struct Pending {
  Clock::time_point due;
  int fd;
  std::uint64_t generation;
};

// Length of the first whole request in `in` (headers and Content-Length body); 0 while
// it is incomplete.
size_t request_length(const std::string& in) {
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t body = 0;
  // Header names are case-insensitive; clients send either spelling.
  for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
    const size_t at = in.find(name);
    if (at != std::string::npos && at < end) {
      body = std::strtoull(in.c_str() + at + std::strlen(name), nullptr, 10);
      break;
    }
  }
  const size_t total = end + 4 + body;
  return in.size() >= total ? total : 0;
}

class Server {
 public:
  Server(const Options& o, std::string body) : delay_(std::chrono::milliseconds(o.delay_ms)) {
    std::ostringstream head;
    head << "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
         << "Content-Length: " << body.size() << "\r\n\r\n";
    response_ = head.str() + body;

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) die("socket");
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    if (::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) die("bad --host " + o.host);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    if (::listen(listen_fd_, 4096) != 0) die("listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    signal_fd_ = ::signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd_ < 0) die("signalfd");

    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) die("epoll_create1");
    add(listen_fd_, EPOLLIN);
    add(signal_fd_, EPOLLIN);
  }

  int port() const { return port_; }

  unsigned long long run() {
    epoll_event events[256];
    for (;;) {
      const int n = ::epoll_wait(epoll_fd_, events, 256, timeout_ms());
      if (n < 0 && errno != EINTR) die("epoll_wait");
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == signal_fd_) return served_;
        if (fd == listen_fd_) {
          accept_all();
        } else if (events[i].events & (EPOLLERR | EPOLLHUP)) {
          close_conn(fd);
        } else {
          if (events[i].events & EPOLLIN) read_conn(fd);
          if ((events[i].events & EPOLLOUT) && conns_.count(fd)) flush(fd);
        }
      }
      answer_due();
    }
  }

 private:
  void add(int fd, uint32_t what) {
    epoll_event ev{};
    ev.events = what;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
  }

  int timeout_ms() const {
    if (pending_.empty()) return -1;
    const auto left = pending_.front().due - Clock::now();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
  }

  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or out of descriptors until some close
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Conn& c = conns_[fd];
      c = Conn{};
      c.generation = ++generation_;
      add(fd, EPOLLIN | EPOLLRDHUP);
    }
  }

  void close_conn(int fd) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns_.erase(fd);
  }

  void read_conn(int fd) {
    Conn& c = conns_[fd];
    char buf[16384];
    for (;;) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        c.in.append(buf, static_cast<size_t>(got));
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        close_conn(fd);
        return;
      }
      break;
    }
    while (const size_t len = request_length(c.in)) {
      c.in.erase(0, len);
      pending_.push_back(Pending{Clock::now() + delay_, fd, c.generation});
    }
  }

  void answer_due() {
    const auto now = Clock::now();
    while (!pending_.empty() && pending_.front().due <= now) {
      const Pending p = pending_.front();
      pending_.pop_front();
      const auto it = conns_.find(p.fd);
      if (it == conns_.end() || it->second.generation != p.generation) continue;
      it->second.out += response_;
      ++served_;
      flush(p.fd);
    }
  }

  void flush(int fd) {
    Conn& c = conns_[fd];
    while (c.out_sent < c.out.size()) {
      const ssize_t put =
          ::send(fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP);
          return;
        }
        close_conn(fd);
        return;
      }
      c.out_sent += static_cast<size_t>(put);
    }
    c.out.clear();
    c.out_sent = 0;
    watch(fd, EPOLLIN | EPOLLRDHUP);
  }

  void watch(int fd, uint32_t what) {
    epoll_event ev{};
    ev.events = what;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
  }

  std::chrono::milliseconds delay_;
  std::string response_;
  int listen_fd_ = -1;
  int signal_fd_ = -1;
  int epoll_fd_ = -1;
  int port_ = 0;
  std::uint64_t generation_ = 0;
  unsigned long long served_ = 0;
  std::unordered_map<int, Conn> conns_;
  std::deque<Pending> pending_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  std::ifstream file(options.body_file, std::ios::binary);
  if (!file) die("cannot read " + options.body_file);
  std::ostringstream body;
  body << file.rdbuf();
  Server server(options, body.str());
  std::printf("PORT %d\n", server.port());
  std::fflush(stdout);
  const unsigned long long served = server.run();
  std::fprintf(stderr, "SERVED %llu\n", served);
  return 0;
}
