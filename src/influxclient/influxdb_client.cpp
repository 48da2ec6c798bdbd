#include "influxclient/influxdb_client.h"

#include <chrono>

#include "common/json_text.h"
#include "common/percent_encoding.h"
#include "common/py_text.h"

namespace rookwatchd {
namespace {

// Values as text: text unchanged, numbers in decimal (fractions in their shortest
// form), booleans and null as True, False and None, anything else as JSON.
std::string value_text(const Value& v) {
  return v.is_primitive() && !v.is_binary() ? render_default(v) : to_json_text(v);
}

// A tag's name or value in the line protocol: the characters that separate the parts of
// a line are escaped, and what no line can hold becomes a blank, so that no name, host
// or object text can split a line or start a field of its own. InfluxDB 1.x keeps other
// backslashes as they are but cannot read one at the end of a value or before an escaped
// separator: such a backslash is written as "/" ("C:\" is stored as "C:/").
std::string escape_tag_text(const std::string& text) {
  const auto plain = [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  };
  const auto separator = [](char c) { return c == ' ' || c == ',' || c == '='; };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = plain(text[i]);
    if (c == '\\' && (i + 1 == text.size() || separator(plain(text[i + 1])))) c = '/';
    if (separator(c)) out += '\\';
    out += c;
  }
  return out;
}

void append_pairs(std::string& out, const Value& mapping, bool tag) {
  if (!mapping.is_object()) return;
  for (const auto& [name, value] : mapping.items()) {
    const std::string text = value_text(value);
    if (tag && text.empty()) continue;
    if (!out.empty()) out += ',';
    out += tag ? escape_tag_text(name) : name;
    out += '=';
    out += tag ? escape_tag_text(text) : text;
  }
}

// Form encoding of query values: letters, digits, "_", ".", "-" and "~" stay, a blank
// becomes "+", every other byte "%XX".
std::string query_encode(std::string_view text) { return percent_encode(text, "", true); }

long long now_microseconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

InfluxdbClient::InfluxdbClient(InfluxdbClientOptions options) : options_(std::move(options)) {
  uri_ = options_.uri ? *options_.uri : "/write";
  if (uri_.empty() || uri_.front() != '/') uri_.insert(uri_.begin(), '/');
  postdata_headers_.emplace_back("Content-Type", "application/octet-stream");
  if (options_.username && !options_.username->empty() && options_.password &&
      !options_.password->empty()) {
    postdata_headers_.emplace_back("Authorization",
                                   "Token " + *options_.username + ":" + *options_.password);
  }
  // Characters that cannot stand in a URL are percent-encoded; everything else goes in
  // as given.
  postdata_url_ = "http://" + options_.hostname + ":" + std::to_string(options_.port) +
                  url_encode_path(uri_, "/!$&'()*+,;=:@") +
                  "?db=" + url_encode_path(options_.dbname.value_or(""), "!$'()*+,;:@") +
                  "&precision=u";
}

std::optional<std::string> InfluxdbClient::tag_text(const Value& tags) const {
  std::string out;
  append_pairs(out, options_.tags, true);
  append_pairs(out, tags, true);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> InfluxdbClient::field_text(const Value& fields) const {
  std::string out;
  append_pairs(out, fields, false);
  if (out.empty()) return std::nullopt;
  return out;
}

bool InfluxdbClient::queue_measurement(const std::string& name, const Value& fields,
                                       const Value& tags, std::optional<long long> timestamp) {
  const auto tag = tag_text(tags);
  const auto field = field_text(fields);
  if (!tag || !field) return false;
  queued_metrics_.push_back(name + "," + *tag + " " + *field + " " +
                            std::to_string(timestamp.value_or(now_microseconds())));
  return true;
}

void InfluxdbClient::submit_measurement(const std::string& name, const Value& fields,
                                        const Value& tags, std::optional<long long> timestamp) {
  queue_measurement(name, fields, tags, timestamp);
  flush_if_full();
}

std::size_t InfluxdbClient::trim_queue(std::size_t max) {
  if (queued_metrics_.size() <= max) return 0;
  const std::size_t dropped = queued_metrics_.size() - max;
  queued_metrics_.erase(queued_metrics_.begin(),
                        queued_metrics_.begin() + static_cast<std::ptrdiff_t>(dropped));
  return dropped;
}

void InfluxdbClient::submit_raw_line(const std::optional<std::string>& rawline) {
  if (!rawline || rawline->empty()) return;
  std::string line = *rawline;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  queued_metrics_.push_back(std::move(line));
  flush_if_full();
}

void InfluxdbClient::flush_if_full() {
  if (queued_metrics_.size() >= INFLUXDBCLIENT_FLUSH_LEN) flush_measurements();
}

void InfluxdbClient::flush_measurements() {
  if (queued_metrics_.empty()) return;
  std::string body;
  for (const std::string& line : queued_metrics_) {
    if (!body.empty()) body += '\n';
    body += line;
  }
  const HttpResponse response =
      http_.request(HttpMethod::kPost, postdata_url_, postdata_headers_, body, options_.timeout);
  if (response.status != 204) {
    throw MetricsError("Failed to submit measurements! rc=" + std::to_string(response.status),
                       response.status, response.body);
  }
  queued_metrics_.clear();
}

HttpResponse InfluxdbClient::execute_query(const std::string& query) {
  const std::string url = "http://" + options_.hostname + ":" + std::to_string(options_.port) +
                          "/query?db=" + query_encode(options_.dbname.value_or("")) +
                          "&q=" + query_encode(query);
  HttpResponse response =
      http_.request(HttpMethod::kGet, url, postdata_headers_, std::nullopt, options_.timeout);
  if (response.status != 200) {
    throw MetricsError("Failed to query InfluxDB! rc=" + std::to_string(response.status),
                       response.status, response.body);
  }
  return response;
}

}  // namespace rookwatchd
