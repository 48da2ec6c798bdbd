// What the status endpoint serves, read from the daemon's Config: the metrics text, the
// /health decision, and for the status page the tracked objects (read from the state
// store at each request), each rule's last run (the state store's runs hash, with
// Config::run_log's later runs; Config::run_log alone when the hash cannot be read) and
// the heartbeat (Config::metrics, the queues, Config::rule_runs).
//
// The sources are called from the status server's own threads, concurrently: the state
// store is read over one connection of their own, taken by one request at a time (a
// mutex), never a worker's. A store that cannot be read gives the page its error text
// ("state store <host>: <cause>", naming no password). `config` must outlive them.
#pragma once

#include "runtime/context.h"
#include "status/status_server.h"

namespace rookwatchd {

status::StatusSources status_sources(Config& config);

}  // namespace rookwatchd
