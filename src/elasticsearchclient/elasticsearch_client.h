// ElasticsearchApiClient: the daemon's access to the search service's REST interface.
// It turns a path below the cluster's base URL, query parameters and an optional body
// into one HTTP request and hands the response back untouched. It logs nothing and
// interprets no response.
//
// Owned by one worker thread, built when the thread starts and used only by it; its
// fields never change after construction. It keeps one HTTP connection open between
// requests when the server allows it.
//
// Construction takes an options mapping (the `elasticsearch` configuration section):
//   hostname  required text; absent, null or "" fails with the fixed message
//             "hostname is a required arguments"
//   port      integer, default 9200
//   timeout   integer seconds, default 60, bounding connect and answer together
//   username, password   text or null, default null
//   scheme    text, default "http"
// `port` and `timeout` take a number (a fraction is cut off) or the decimal text of a
// whole number ("9200", " 60 "); anything else, a port outside 1..65535 or a timeout
// below 1 second fails with an Error naming the option. username, password, scheme and
// hostname of another type than text fail the same way. Other options are ignored.
//
// Every request carries postdata_headers(): "Content-Type: application/json" and, only
// when username and password are both non-empty, "Authorization: Basic
// base64(username:password)".
//
// Request URL: url() + "/" + uri + "?" + query, where query is "key=value" for each
// parameter in order, joined by "&"; without parameters, url() + "/" + uri alone (no
// "?", which some libcurl releases would send and others drop). Characters that cannot
// stand in a URL (space, non-ASCII text, control characters, quotes, "#", "%", "?" in
// the path, ...) are percent-encoded in `uri`, and in parameter keys and values
// (where a space becomes "+" and "&", "=", "+", ";" are encoded too). Unreserved
// characters and index-pattern characters stay as they are ("*", ",", "/", ":" among
// them), so "logs-*,other/_search" is sent unchanged. The base URL is never escaped:
// an IPv6 address goes into `hostname` with its brackets.
//
// Failures of get/post/put: TimeoutError when the answer is not complete within
// timeout(); TransportError for every other failure to get an answer (refused, reset,
// unknown host, TLS handshake or certificate not trusted by the platform's store).
// An answer with any HTTP status (404, 500, ...) is a SearchResponse, not a failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/value.h"
#include "http/http.h"

namespace rookwatchd {

// A response body that the caller wanted as JSON is something else.
class ResponseDecodeError : public Error {
 public:
  using Error::Error;
};

// Query parameters, sent in list order.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct SearchResponse {
  long status = 0;
  std::string text;

  // The body decoded from JSON, keys in the order of the text. Throws
  // ResponseDecodeError when the body is not JSON or is nested deeper than
  // kMaxNestingDepth (common/limited_decode.h).
  Value json() const;
};

class ElasticsearchApiClient {
 public:
  explicit ElasticsearchApiClient(const Value& options);
  virtual ~ElasticsearchApiClient() = default;

  const std::string& hostname() const { return hostname_; }
  int port() const { return port_; }
  const std::optional<std::string>& username() const { return username_; }
  const std::optional<std::string>& password() const { return password_; }
  const std::string& scheme() const { return scheme_; }
  long timeout() const { return timeout_; }
  const HttpHeaders& postdata_headers() const { return postdata_headers_; }
  const std::string& url() const { return url_; }

  // The full URL a request for `uri` and `params` goes to.
  std::string request_url(std::string_view uri, const QueryParams& params) const;

  SearchResponse get(std::string_view uri, const QueryParams& params = {});
  // Virtual so that a tool can watch the one search a rule run makes (test-rule).
  virtual SearchResponse post(std::string_view uri, const QueryParams& params = {},
                              std::optional<std::string_view> body = std::nullopt);
  SearchResponse put(std::string_view uri, const QueryParams& params = {},
                     std::optional<std::string_view> body = std::nullopt);

 private:
  SearchResponse send(HttpMethod method, std::string_view uri, const QueryParams& params,
                      std::optional<std::string_view> body);

  std::string hostname_;
  int port_ = 9200;
  std::optional<std::string> username_;
  std::optional<std::string> password_;
  std::string scheme_ = "http";
  long timeout_ = 60;
  HttpHeaders postdata_headers_;
  std::string url_;
  HttpClient http_;
};

}  // namespace rookwatchd
