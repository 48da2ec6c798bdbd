#include "free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

namespace rookwatchd::testing {
namespace {

constexpr int kFirst = 20000;
constexpr int kCount = 32768 - kFirst;

std::string lock_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  dir += "/rookwatchd-test-ports";
  ::mkdir(dir.c_str(), 0777);  // exists already but for the first process
  return dir;
}

// Takes the lock file of a port or an address block; the descriptor stays open (and the lock held)
// until the process ends.
bool claim(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;
}

// Whether a server could listen on 127.0.0.1:port now (as servers do, with
// SO_REUSEADDR, so a connection of an earlier process in TIME_WAIT does not count).
bool bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

const std::string& loopback_block() {
  static const std::string block = [] {
    const std::string dir = lock_dir();
    constexpr int kBlocks = 100 * 250;
    const auto start = static_cast<unsigned long>(::getpid());
    for (int tried = 0; tried < kBlocks; ++tried) {
      const int n = static_cast<int>((start + tried) % kBlocks);
      const int b = 100 + n / 250;
      const int c = 1 + n % 250;
      if (claim(dir, "block-" + std::to_string(b) + "-" + std::to_string(c))) {
        return "127." + std::to_string(b) + "." + std::to_string(c) + ".";
      }
    }
    throw std::runtime_error("no free loopback address block left in 127.100-199.*");
  }();
  return block;
}

int free_port() {
  static std::mutex mutex;
  static unsigned long next = static_cast<unsigned long>(::getpid()) * 7919;  // spreads processes
  const std::lock_guard<std::mutex> lock(mutex);
  static const std::string dir = lock_dir();
  for (int tried = 0; tried < kCount; ++tried) {
    const int port = kFirst + static_cast<int>(next++ % kCount);
    if (claim(dir, std::to_string(port)) && bindable(port)) return port;
  }
  throw std::runtime_error("no free test port left in 20000-32767");
}

}  // namespace rookwatchd::testing
