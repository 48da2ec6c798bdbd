#include "alert_receiver.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "test_certs.h"

namespace rookwatchd::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
// Connection numbers of the n-th start begin at n * kConnectionsPerStart + 1.
constexpr int kConnectionsPerStart = 100000;
constexpr std::size_t kRecordSize = 408;

std::string from_hex(const std::string& hex) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace

AlertReceiver::AlertReceiver(AlertReceiverOptions options) : options_(std::move(options)) {
  const TestCerts& certs = test_certs();
  if (options_.certfile.empty()) {
    options_.certfile = certs.server_cert;
    options_.keyfile = certs.server_key;
  }
  if (options_.cafile.empty()) options_.cafile = certs.ca_cert;
  port_ = options_.port;
  start();
}

AlertReceiver::~AlertReceiver() { stop(); }

void AlertReceiver::start() {
  if (process_.running()) return;
  ChildOptions child;
  child.argv = {"python3",
                ALERT_RECEIVER_SCRIPT,
                "--host",
                options_.host,
                "--port",
                std::to_string(port_),
                "--certfile",
                options_.certfile,
                "--keyfile",
                options_.keyfile,
                "--cafile",
                options_.cafile,
                "--out",
                dir_.path() + "/records-" + std::to_string(starts_) + ".txt",
                "--close-after",
                std::to_string(options_.close_after),
                "--first-connection",
                std::to_string(starts_ * kConnectionsPerStart + 1),
                "--stall-after",
                std::to_string(options_.stall_after),
                "--rcvbuf",
                std::to_string(options_.rcvbuf)};
  child.pipe_stdout = true;
  process_.start(child);
  ++starts_;
  const Fd out = process_.take_stdout();
  try {
    port_ = read_port_line(out.get(), kStartTimeout, "alert receiver");
  } catch (...) {
    stop();
    throw;
  }
}

void AlertReceiver::stop() { process_.stop(std::chrono::seconds(5)); }

void AlertReceiver::resume_reading() { process_.signal(SIGUSR1); }

std::vector<AlertReceiver::Record> AlertReceiver::received() const {
  std::vector<Record> found;
  for (int run = 0; run < starts_; ++run) {
    std::ifstream in(dir_.path() + "/records-" + std::to_string(run) + ".txt");
    std::string line;
    // A line still being written has no line end yet; it counts at the next look.
    while (std::getline(in, line) && !in.eof()) {
      const auto blank = line.find(' ');
      if (blank == std::string::npos) continue;
      std::string bytes = from_hex(line.substr(blank + 1));
      if (bytes.size() != kRecordSize) continue;
      found.push_back(Record{std::stoi(line.substr(0, blank)), std::move(bytes)});
    }
  }
  return found;
}

std::vector<std::string> AlertReceiver::records() const {
  std::vector<std::string> bytes;
  for (Record& r : received()) bytes.push_back(std::move(r.bytes));
  return bytes;
}

bool AlertReceiver::wait_for_records(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (received().size() >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace rookwatchd::testing
