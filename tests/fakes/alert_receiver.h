// AlertReceiver: the TLS alert receiver stand-in (alert_receiver.py) run as a child
// process on a loopback address, collecting every 408-byte record it is sent.
//
// The constructor starts it and returns once it accepts connections; by default it
// serves the test receiver certificate and requires a client certificate signed by the
// test CA (test_certs.h). stop() ends the process (its connections with it) and start()
// brings it back on the same address and port, so a test can take the receiver away
// under a running client. Records survive a restart; connection numbers keep growing
// across restarts, so equal numbers always mean one connection.
//
// With stall_after it stops reading once that many records have arrived (counted
// anew at each start) while still accepting connections, until resume_reading(); a
// small rcvbuf makes such a stall push back on the sender after a few records.
//
// One thread at a time may use an object. Throws std::runtime_error when the receiver
// cannot be started.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace rookwatchd::testing {

struct AlertReceiverOptions {
  std::string host = "127.0.0.1";
  int port = 0;          // 0: a free port chosen by the system at the first start
  std::string certfile;  // empty: the test receiver certificate and key
  std::string keyfile;
  std::string cafile;   // empty: the test CA
  int close_after = 0;  // > 0: close each connection after that many records
  int stall_after = 0;  // > 0: stop reading after that many records in all
  int rcvbuf = 0;       // > 0: receive buffer of each connection, bytes
};

class AlertReceiver {
 public:
  struct Record {
    int connection;     // accept order, from 1, unique across restarts
    std::string bytes;  // exactly 408 bytes
  };

  explicit AlertReceiver(AlertReceiverOptions options = {});
  ~AlertReceiver();
  AlertReceiver(const AlertReceiver&) = delete;
  AlertReceiver& operator=(const AlertReceiver&) = delete;

  void start();  // no-op while running
  void stop();   // no-op while stopped
  // Ends a stall: every connection reads again, and no new stall begins.
  void resume_reading();
  // The stall_after of the next start (0: none).
  void set_stall_after(int records) { options_.stall_after = records; }

  const std::string& host() const { return options_.host; }
  int port() const { return port_; }

  // Every record received so far, in arrival order.
  std::vector<Record> received() const;
  std::vector<std::string> records() const;
  // True once at least `count` records have arrived; false at the timeout.
  bool wait_for_records(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  AlertReceiverOptions options_;
  TempDir dir_{"rw-alerts"};
  int port_ = 0;
  int starts_ = 0;
  ChildProcess process_;
};

}  // namespace rookwatchd::testing
