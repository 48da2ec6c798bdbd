#include "elasticsearchclient/elasticsearch_client.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/base64.h"
#include "common/limited_decode.h"
#include "common/numbers.h"

namespace rookwatchd {
namespace {

// Left as they are in the path: RFC 3986 path characters, which take in every
// index-pattern character ("logs-*,other", "<name>/_search"), and "%", so that an index
// written already encoded (date math such as "%3Clogs-%7Bnow%2Fd%7D%3E") goes out as
// written. Only what cannot stand in a URL path is encoded.
constexpr std::string_view kPathKeep = "!$&'()*+,;=:@/%";
// Left as they are in query keys and values: what a query may hold, less the characters
// that split or decode it ("&", "=", "+", ";", "#").
constexpr std::string_view kQueryKeep = "!$'()*,/:@?";

std::string option_text(std::string_view name) { return "option '" + std::string(name) + "'"; }

// A number (fraction cut off) or decimal text, within [low, high].
long long whole_number_option(const Value& options, std::string_view name, long long fallback,
                              long long low, long long high, const char* range_text) {
  // Only an absent option takes the fallback. One that is present but null counts as a wrong type
  // and throws.
  const auto it = options.find(name);
  if (it == options.end()) return fallback;
  const auto not_whole = [&] {
    return Error(option_text(name) + " must be a whole number or its decimal text");
  };
  const auto out_of_range = [&] { return Error(option_text(name) + " must be " + range_text); };
  if (it->is_number()) {
    // The limits go into the conversion itself, so a number outside them yields no value. With the
    // port's limits, 9200.7 becomes 9200 and 70000 is refused.
    const auto cut = truncated_number(*it, low, high);
    if (!cut) throw out_of_range();
    return *cut;
  }
  if (!it->is_string()) throw not_whole();
  const auto value = parse_decimal(it->get_ref<const std::string&>());
  if (!value) throw not_whole();
  // Text is parsed first and ranged afterwards, so "abc" and "70000" as a port give different
  // messages.
  if (*value < low || *value > high) throw out_of_range();
  return *value;
}

// Text, or nullopt when absent or (if allowed) null.
std::optional<std::string> text_option(const Value& options, std::string_view name,
                                       bool null_allowed) {
  const auto it = options.find(name);
  // When null is not allowed, it falls through to the type check and is reported as not being
  // text.
  if (it == options.end() || (null_allowed && it->is_null())) return std::nullopt;
  if (!it->is_string()) throw Error(option_text(name) + " must be text");
  return it->get<std::string>();
}

}  // namespace

// Parses anew on each call and does not look at the status first. An error page in HTML therefore
// ends as ResponseDecodeError, whose message carries the status.
Value SearchResponse::json() const {
  try {
    return decode_json_limited(text);
  } catch (const DecodeError& e) {
    throw ResponseDecodeError("search response (status " + std::to_string(status) +
                              ") is not JSON: " + e.what());
  }
}

ElasticsearchApiClient::ElasticsearchApiClient(const Value& options) {
  const auto host = options.find("hostname");
  // Null and empty text count as missing. A value of another type passes this test and is refused
  // by text_option below.
  if (host == options.end() || host->is_null() ||
      (host->is_string() && host->get_ref<const std::string&>().empty())) {
    throw Error("hostname is a required arguments");
  }
  // The dereference always has a value: the key exists and null is not allowed, so text_option
  // returns text or throws.
  hostname_ = *text_option(options, "hostname", false);
  // The value the member already holds serves as the fallback, as it does for scheme and timeout.
  port_ = static_cast<int>(
      whole_number_option(options, "port", port_, 1, 65535, "a port number from 1 to 65535"));
  username_ = text_option(options, "username", true);
  password_ = text_option(options, "password", true);
  scheme_ = text_option(options, "scheme", false).value_or(scheme_);
  // The upper limit keeps the time-out within an int when expressed in milliseconds: 2147483 s is
  // 2147483000 ms.
  timeout_ = whole_number_option(options, "timeout", timeout_, 1,
                                 std::numeric_limits<int>::max() / 1000, "at least 1 second");

  postdata_headers_.emplace_back("Content-Type", "application/json");
  // Basic authentication needs both parts. If either is absent, null or empty, requests go out
  // without an Authorization header and no error is raised.
  if (username_ && password_ && !username_->empty() && !password_->empty()) {
    postdata_headers_.emplace_back("Authorization",
                                   "Basic " + base64(*username_ + ":" + *password_));
  }
  url_ = scheme_ + "://" + hostname_ + ":" + std::to_string(port_);
}

std::string ElasticsearchApiClient::request_url(std::string_view uri,
                                                const QueryParams& params) const {
  // No "?" without parameters: libcurl before 8.8 sends a trailing empty query and later
  // releases drop it, so a URL with one would go out differently by the libcurl at hand.
  std::string out = url_ + "/" + url_encode_path(uri, kPathKeep);
  bool first = true;
  for (const auto& [key, value] : params) {
    out += first ? '?' : '&';
    first = false;
    out += form_encode(key, kQueryKeep);
    out += '=';
    out += form_encode(value, kQueryKeep);
  }
  return out;
}

SearchResponse ElasticsearchApiClient::get(std::string_view uri, const QueryParams& params) {
  return send(HttpMethod::kGet, uri, params, std::nullopt);
}

SearchResponse ElasticsearchApiClient::post(std::string_view uri, const QueryParams& params,
                                            std::optional<std::string_view> body) {
  return send(HttpMethod::kPost, uri, params, body);
}

SearchResponse ElasticsearchApiClient::put(std::string_view uri, const QueryParams& params,
                                           std::optional<std::string_view> body) {
  return send(HttpMethod::kPut, uri, params, body);
}

// The same headers go with each method, so a GET carries Content-Type although it has no body. The
// status is passed on unjudged: a 404 or 500 answer comes back as an ordinary SearchResponse, and
// callers must check it.
SearchResponse ElasticsearchApiClient::send(HttpMethod method, std::string_view uri,
                                            const QueryParams& params,
                                            std::optional<std::string_view> body) {
  HttpResponse answer = http_.request(method, request_url(uri, params), postdata_headers_, body,
                                      std::chrono::seconds(timeout_));
  return SearchResponse{answer.status, std::move(answer.body)};
}

}  // namespace rookwatchd
