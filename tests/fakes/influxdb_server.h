// A real InfluxDB 1.x (`influxd`) for tests: started on 127.0.0.1 with free ports (the
// HTTP interface and the RPC bind address), with its own config file and its meta,
// data and WAL directories in a temporary directory, usage reporting off. The
// constructor returns once /ping answers; the destructor stops the server (SIGTERM,
// then SIGKILL) and removes the directory. stop() and start() take the server away and
// bring it back on the same port with the same data.
#pragma once

#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace rookwatchd::testing {

class InfluxdbServer {
 public:
  InfluxdbServer();
  ~InfluxdbServer();
  InfluxdbServer(const InfluxdbServer&) = delete;
  InfluxdbServer& operator=(const InfluxdbServer&) = delete;

  void start();  // waits until /ping answers 204
  void stop();   // waits until the process has ended

  const std::string& host() const { return host_; }
  int port() const { return http_port_; }  // the HTTP interface

  struct Reply {
    long status = 0;
    std::string body;
  };
  // Runs one InfluxQL statement through GET /query (with curl, independent of the
  // client under test). `db` is left out of the URL when empty.
  Reply query(const std::string& q, const std::string& db = "") const;

 private:
  std::string host_ = "127.0.0.1";
  int http_port_;
  int rpc_port_;
  TempDir dir_{"rw-influxdb"};
  ChildProcess process_;
};

}  // namespace rookwatchd::testing
