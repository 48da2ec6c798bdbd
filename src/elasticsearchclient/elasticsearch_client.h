// ElasticsearchApiClient: the daemon's access to the search service's REST interface.
// It turns a path below the cluster's base URL, query parameters and an optional body
// into one HTTP request and hands the response back untouched. It logs nothing and
// interprets no response.
//
// The design in full: elasticsearchclient/elasticsearch_client.md beside this header.
//
// Owned by one worker thread, built when the thread starts and used only by it; its
// fields never change after construction. It keeps one HTTP connection open between
// requests when the server allows it.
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
