// A complete configuration for tests that start the real binary, the daemon or one of
// its subcommands: both stores on `store_host` (the check store under `check_prefix`,
// the state store under "st"), alerting with the test client certificate, and metrics
// and search on loopback where nothing listens. Tests change the members they exercise
// on the copy they get. Header only.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "test_certs.h"

namespace rookwatchd::testing {

inline nlohmann::ordered_json daemon_config(const std::string& store_host,
                                            const std::string& check_prefix = "rw") {
  return nlohmann::ordered_json{
      {"check_store", {{"host", store_host}, {"prefix", check_prefix}}},
      {"state_store", {{"host", store_host}, {"prefix", "st"}}},
      {"alerting",
       {{"host", "127.0.0.1"},
        {"ssl_cert", test_certs().client_cert},
        {"ssl_key", test_certs().client_key}}},
      {"metrics",
       {{"host", "127.0.0.1"}, {"port", 8086}, {"dbname", "metrics"}, {"write_uri", "/write"}}},
      {"elasticsearch", {{"hostname", "127.0.0.1"}, {"timestamp_field", "@timestamp"}}},
  };
}

}  // namespace rookwatchd::testing
