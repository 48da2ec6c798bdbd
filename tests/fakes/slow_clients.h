// Clients that hold connections to a server: sockets from a chosen loopback source
// address (any 127.x.y.z reaches a server on 127.0.0.1), for tests of what one address
// may take. One owner; its reads are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace rookwatchd::testing {

// A socket from `source` (any 127.x.y.z) connected to the server on 127.0.0.1, with
// reads and writes given up after `wait`; -1 when it could not connect.
int connect_from(const char* source, int port,
                 std::chrono::milliseconds wait = std::chrono::seconds(5));

// Sockets from one address that each send a request's first line at once and then a
// header line every `every`, never the blank line that ends the head; each notes when
// the server closed it (seconds after its connect).
class SlowClients {
 public:
  using Clock = std::chrono::steady_clock;

  SlowClients(const char* source, int port, int count, std::chrono::milliseconds every);
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // How many the server has not closed.
  int open() {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const Client& c : clients_) n += c.closed_after < 0 ? 1 : 0;
    return n;
  }
  // For every socket the server closed, how long it was open, and how many header lines
  // it had sent by then.
  std::vector<std::pair<double, int>> closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<double, int>> out;
    for (const Client& c : clients_)
      if (c.closed_after >= 0) out.emplace_back(c.closed_after, c.lines);
    return out;
  }

 private:
  struct Client {
    int fd = -1;
    Clock::time_point start;
    double closed_after = -1;
    int lines = 0;
  };

  void run();

  std::chrono::milliseconds every_;
  std::mutex mutex_;
  std::vector<Client> clients_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace rookwatchd::testing
