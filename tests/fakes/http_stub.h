// HttpStub: a small HTTP/1.1 server in the test's own process, for a client whose
// server must answer as the test decides (refuse some requests, forward others to a real
// server). It listens on 127.0.0.1, on a port the system chooses, from construction to
// destruction, and serves one connection at a time on a thread of its own: it reads a
// request (its head and a Content-Length body), calls the handler and writes its answer
// with "Connection: close". The handler runs on the stub's thread; what it shares with
// the test needs a lock or an atomic. A request that does not read as HTTP gets 400.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace rookwatchd::testing {

class HttpStub {
 public:
  struct Request {
    std::string method;
    std::string target;  // the path with its query string
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit HttpStub(Handler handler);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve();
  void answer(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace rookwatchd::testing
