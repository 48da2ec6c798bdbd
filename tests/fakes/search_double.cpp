#include "search_double.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace rookwatchd::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);

// Reads the double's "PORT <n>" line, waiting at most kStartTimeout.
int read_port_line(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("search double did not start in time");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("search double exited at start");
    line.append(buf, static_cast<size_t>(n));
  }
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("search double said: " + line);
  return std::stoi(line.substr(5));
}

// One plain HTTP/1.1 exchange with Connection: close. The double's own control channel
// does not go through the client under test.
std::string exchange(const std::string& host, int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot reach the search double at " + host);
  }
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[8192];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

}  // namespace

SearchDouble::SearchDouble(SearchDoubleOptions options) : options_(std::move(options)) { start(); }

void SearchDouble::start() {
  if (pid_ > 0) return;
  // After a stop the double comes back where clients expect it.
  const int port = port_ != 0 ? port_ : options_.port;
  std::vector<std::string> args = {
      "python3", SEARCH_DOUBLE_SCRIPT, "--host",        options_.host,
      "--port",  std::to_string(port), "--samples-dir", SEARCH_SAMPLES_DIR};
  if (!options_.scenario_file.empty()) {
    args.insert(args.end(), {"--scenario", options_.scenario_file});
  }
  if (!options_.certfile.empty()) {
    args.insert(args.end(), {"--certfile", options_.certfile, "--keyfile", options_.keyfile});
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the test may block signals in its threads
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("python3", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  pid_ = pid;
  try {
    port_ = read_port_line(out[0]);
    ::close(out[0]);
    if (options_.certfile.empty()) control("GET", "/_double/ping");
  } catch (...) {
    ::close(out[0]);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw;
  }
}

SearchDouble::~SearchDouble() { stop(); }

void SearchDouble::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::string SearchDouble::base_url() const {
  return std::string(options_.certfile.empty() ? "http" : "https") + "://" + options_.host + ":" +
         std::to_string(port_);
}

SearchDouble::Json SearchDouble::control(const std::string& method, const std::string& path,
                                         const std::string& body) const {
  const std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + options_.host +
                              "\r\nConnection: close\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string answer = exchange(options_.host, port_, request);
  const auto head_end = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || head_end == std::string::npos) {
    throw std::runtime_error("search double refused " + method + " " + path + ": " + answer);
  }
  return Json::parse(answer.substr(head_end + 4));
}

void SearchDouble::set_response(const std::string& index, int status, const std::string& body,
                                const double delay_seconds) {
  Json response = Json::object();
  response["status"] = status;
  response["body"] = body;
  response["delay"] = delay_seconds;
  set_responses(index, Json::array({response}));
}

void SearchDouble::set_sample(const std::string& index, const std::string& sample_file,
                              const double delay_seconds) {
  Json response = Json::object();
  response["sample"] = sample_file;
  response["delay"] = delay_seconds;
  set_responses(index, Json::array({response}));
}

void SearchDouble::set_responses(const std::string& index, const Json& responses) {
  Json scenario = Json::object();
  scenario["index"] = index;
  scenario["responses"] = responses;
  control("PUT", "/_double/scenario", scenario.dump());
}

void SearchDouble::set_drop(const std::string& index, const std::string& how) {
  Json response = Json::object();
  response["drop"] = how;
  set_responses(index, Json::array({response}));
}

void SearchDouble::clear_scenarios() { control("DELETE", "/_double/scenario"); }

SearchDouble::Json SearchDouble::requests() const { return control("GET", "/_double/requests"); }

void SearchDouble::clear_requests() { control("DELETE", "/_double/requests"); }

std::string read_sample(const std::string& file_name) {
  std::ifstream in(std::string(SEARCH_SAMPLES_DIR) + "/" + file_name, std::ios::binary);
  if (!in) throw std::runtime_error("no search sample " + file_name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace rookwatchd::testing
