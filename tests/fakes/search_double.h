// SearchDouble: the search-service test double (search_double.py) run as a child
// process on a loopback address, for tests of the search client, the worker and the
// whole daemon.
//
// The constructor starts the double on the given address (127.0.0.1 by default) and a
// port the system chooses (or the given one), and returns once it answers; the
// destructor stops it (SIGTERM, then SIGKILL) and reaps it.
//
// The double answers "<index>/_search" for any method from per-index scenarios:
//   - set_response: one status and body (and an optional delay before answering) for
//     every request for that index;
//   - set_sample: a response body file of the shared search samples, sent byte for
//     byte, with the status of its error body (or 200);
//   - set_responses: a list of response objects ({"status", "body" or "sample",
//     "delay"}) that successive requests take in turn, starting over after the last,
//     e.g. one per scheduler pass.
//   - set_drop: no answer at all for that index, the connection closed empty ("close")
//     or reset ("reset"), as a failing proxy or a crashing node leaves it.
// A response object may also carry "drop" with the same values.
// The index is matched after percent-decoding. A delay lets a client's timeout pass (the
// double answers late or not at all).
//
// An index may instead hold documents (add_documents), searched as the service would:
//   - add_documents(index, [{"_source": {...}, "indexed_at": T}, ...]) adds them to what
//     the index holds (clear_documents forgets all). T is seconds since the epoch
//     (default: now); a search sees a document only once the double's clock, real time,
//     has reached T, so a document indexed late stays invisible until then.
//   - A search body as the daemon writes it is read: bool.filter with range filters
//     (gte/lte, ISO-8601 times, on a _source member or dotted path; a document without
//     a readable time there is outside) and query_string "*" only; "size" (default 10);
//     "aggs" with terms aggregations on one field each ("size", "min_doc_count"), none
//     nested. The answer has the service's shape: hits.total.value, hits.hits with
//     _index, _id, _score and _source, and aggregations.NAME with buckets of key and
//     doc_count (most documents first, then by key) and sum_other_doc_count.
//   - Anything else in the body answers 400 with the service's parsing_exception shape,
//     its reason naming what the double cannot read.
//   - A scenario set for the index answers in place of its documents while it is set
//     (clear_scenarios to let the documents answer again): a search outage.
// An index with neither scenario nor documents answers 404 with the service's
// index_not_found_exception body; a path that is no search answers 400.
//
// requests() lists every non-control request so far, oldest first, each
// {"method", "path" (query string included), "index", "query" (null without "?"),
// "headers" {name: value}, "body" (null when none was sent), "client_port",
// "connection", "time" (when it arrived, seconds since the epoch), "status" (the status
// answered; null while the answer is pending and when the connection was dropped)}.
// Equal client ports or connection numbers mean a reused connection.
//
// stop() ends the double (a refused connection from then on); start() starts it again on
// the same address and port, without the scenarios and requests it had.
//
// With TLS options the double serves https with the given certificate; the control
// calls (everything but port/host/base_url) then throw, since they speak plain HTTP:
// give such a double its scenarios in a scenario file instead.
//
// Control calls throw std::runtime_error when the double does not answer them with 200.
// One thread at a time may use an object.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "child_process.h"

namespace rookwatchd::testing {

struct SearchDoubleOptions {
  std::string host = "127.0.0.1";
  int port = 0;               // 0: a free port chosen by the system
  std::string scenario_file;  // optional JSON {index: response or [responses]}
  std::string certfile;       // both set: serve https
  std::string keyfile;
};

class SearchDouble {
 public:
  using Json = nlohmann::ordered_json;

  explicit SearchDouble(SearchDoubleOptions options = {});
  ~SearchDouble();
  SearchDouble(const SearchDouble&) = delete;
  SearchDouble& operator=(const SearchDouble&) = delete;

  const std::string& host() const { return options_.host; }
  int port() const { return port_; }
  // "http://HOST:PORT" ("https://..." with TLS), no trailing "/".
  std::string base_url() const;

  void set_response(const std::string& index, int status, const std::string& body,
                    double delay_seconds = 0);
  void set_sample(const std::string& index, const std::string& sample_file,
                  double delay_seconds = 0);
  void set_responses(const std::string& index, const Json& responses);
  void set_drop(const std::string& index, const std::string& how);
  void clear_scenarios();

  void add_documents(const std::string& index, const Json& documents);
  void clear_documents();

  void stop();
  void start();
  bool running() const { return process_.running(); }

  Json requests() const;
  void clear_requests();

 private:
  Json control(const std::string& method, const std::string& path,
               const std::string& body = {}) const;

  SearchDoubleOptions options_;
  int port_ = 0;
  ChildProcess process_;
};

// The text of a file of the shared search samples (a response body or a request).
std::string read_sample(const std::string& file_name);

}  // namespace rookwatchd::testing
