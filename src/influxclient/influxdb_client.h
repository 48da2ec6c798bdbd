// InfluxdbClient: a small client for the version-1 HTTP interface of an InfluxDB
// database. It turns measurements into line-protocol lines, keeps them in memory and
// writes them in one request per flush: POST http://<host>:<port><uri>?db=<dbname>&
// precision=u, lines joined with "\n", only status 204 emptying the queue; queries are
// GET /query?db=<dbname>&q=<query>. The line layout and the escaping of tags (no value
// can split a line) are in influxdb_client.md beside this header.
//
// Failures throw MetricsError: "Failed to submit measurements! rc=<status>" (any status
// but 204; the lines stay queued), "Failed to query InfluxDB! rc=<status>"; the error
// carries the status and the answer's body. Transport failures throw TimeoutError /
// TransportError and also keep the lines. Used by one thread; no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/value.h"
#include "http/http.h"

namespace rookwatchd {

inline constexpr std::size_t INFLUXDBCLIENT_FLUSH_LEN = 400;

class MetricsError : public Error {
 public:
  using Error::Error;
  MetricsError(const std::string& what, long status, std::string body)
      : Error(what), status_(status), body_(std::move(body)) {}
  // The HTTP status of a refused request; 0 when the error is not about one.
  long status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  long status_ = 0;
  std::string body_;
};

struct InfluxdbClientOptions {
  std::string hostname = "localhost";
  int port = 8086;
  std::optional<std::string> dbname;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> uri;  // "/write" when not given; "/" is put in front
  Value tags;                      // constant tags: null or a mapping of text values
  std::chrono::milliseconds timeout{10000};
};

class InfluxdbClient {
 public:
  explicit InfluxdbClient(InfluxdbClientOptions options);

  // Queues one line when there is at least one tag and one field (else drops the
  // measurement silently), then flushes once INFLUXDBCLIENT_FLUSH_LEN lines wait.
  // `timestamp` defaults to now, in whole microseconds since the epoch.
  void submit_measurement(const std::string& name, const Value& fields = Value::object(),
                          const Value& tags = Value::object(),
                          std::optional<long long> timestamp = std::nullopt);
  // Queues the line of one measurement like submit_measurement, but never flushes: the
  // caller decides when to write. False when the measurement had no tag or no field.
  bool queue_measurement(const std::string& name, const Value& fields, const Value& tags,
                         std::optional<long long> timestamp = std::nullopt);
  // Drops the oldest queued lines until at most `max` remain; answers how many went.
  std::size_t trim_queue(std::size_t max);
  // Forgets every queued line (a batch the server refused as malformed).
  void discard_queued() { queued_metrics_.clear(); }
  // Queues a ready-made line without its trailing CR/LF characters; an absent or empty
  // line is ignored. Flushes like submit_measurement.
  void submit_raw_line(const std::optional<std::string>& rawline);
  // Writes every queued line in one request; nothing to do with an empty queue.
  void flush_measurements();
  HttpResponse execute_query(const std::string& query);

  std::optional<std::string> tag_text(const Value& tags) const;
  std::optional<std::string> field_text(const Value& fields) const;

  const std::string& postdata_url() const { return postdata_url_; }
  const HttpHeaders& postdata_headers() const { return postdata_headers_; }
  const std::vector<std::string>& queued_metrics() const { return queued_metrics_; }

 private:
  void flush_if_full();

  InfluxdbClientOptions options_;
  std::string uri_;
  HttpHeaders postdata_headers_;
  std::string postdata_url_;
  std::vector<std::string> queued_metrics_;
  HttpClient http_;
};

}  // namespace rookwatchd
