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
//   - bulk(ndjson) posts NDJSON in the service's bulk format to /_bulk (an action line
//     {"index": {"_index": I}} or "create", an optional "_id", then the source line) and
//     returns the service's bulk answer {"took", "errors", "items": [{"index": {"_index",
//     "_id", "status": 201, "result": "created", ...}}]}; a document without a readable
//     ISO-8601 time in the timestamp field is refused with its own status-400 item.
//     Options: documents_file (NDJSON loaded at start, bare source lines going to
//     documents_index), indexing_delay (seconds after loading before a bulk, file or
//     add_documents document without indexed_at is searchable), timestamp_field.
//   - An index expression may be a wildcard pattern ("weblogs-*") or a comma-separated
//     list; one that names no held index answers 404.
//   - A search is read as the service reads it, for the part of the language the daemon
//     uses (search_query.py and search_answer.py tell the details): bool (filter, must,
//     must_not, should) with range (gte/gt/lte/lt, ISO-8601 times or numbers) and
//     query_string (field:value, field:"a phrase", bare terms, AND/OR/NOT, && || !, +/-,
//     parentheses, * and ?, field:[a TO b] and {a TO b}, field:>N, field:*, "*" alone;
//     case-insensitive words on a field, exact on FIELD.keyword), match_all, "size",
//     "from", "sort", "track_total_hits", and "aggs" with terms (field, size,
//     min_doc_count, order by _key or _count, nested aggs), avg, min, max and sum (null,
//     or 0.0 for sum, over no values); the URL parameters q, size, sort,
//     rest_total_hits_as_int, filter_path and terminate_after too. The answer has the
//     service's shape: took, timed_out, _shards, hits.total {value, relation},
//     hits.max_score, hits.hits with _index, _id, _score and _source, and
//     aggregations.NAME with buckets of key (key_as_string for booleans and dates) and
//     doc_count (most documents first, then by key) and sum_other_doc_count.
//   - Anything else in the body answers 400 with the service's parsing_exception shape,
//     its reason naming what the double cannot read.
//   - A scenario set for the index answers in place of its documents while it is set
//     (clear_scenarios to let the documents answer again): a search outage.
// An index with neither scenario nor documents answers 404 with the service's
// index_not_found_exception body; a path that is no search answers 400.
//
// requests() lists every non-control request (searches and bulks) so far, oldest first, each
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
  std::string documents_file;                 // optional NDJSON loaded at start
  std::string documents_index = "documents";  // where its bare source lines go
  std::string timestamp_field = "@timestamp";
  double indexing_delay = 0;  // seconds before a loaded document is searchable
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
  // The bulk answer; the request is recorded like a search.
  Json bulk(const std::string& ndjson);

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
