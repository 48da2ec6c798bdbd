// HttpClient: a small HTTP/1.1 client over libcurl, shared by the search client and the
// metrics client.
//
// One object owns one libcurl easy handle and keeps it for its whole life, so that a
// connection left open by the server is reused for the next request to the same host.
// An object is used by one thread at a time (each thread builds its own); different
// objects may be used from different threads at once. libcurl's global set-up runs once
// per process, on the first construction.
//
// request() sends one request and waits for the whole answer:
//   - every answer that arrives is returned, whatever its status (404, 500, a 3xx, ...);
//     redirects are never followed;
//   - `headers` are sent in the given order, after libcurl's own Host and Accept; an
//     empty value sends the header with an empty value. No Content-Type is added when
//     the caller gives none, and no "Expect: 100-continue" is sent, so a large body
//     costs no extra round trip;
//   - `body` is sent unchanged for any method; without one, GET sends no body and
//     POST/PUT send an empty one (Content-Length: 0);
//   - `timeout` bounds the whole exchange, connecting included (zero or less counts as
//     1 ms, never as "no limit"). It is the transfer's own time: while the process is
//     stopped (SIGSTOP, a frozen VM) it does not run, so an answer that arrived
//     meanwhile is read, not reported as a time-out;
//   - only http and https are spoken; https verifies the server's certificate against
//     the platform's default trust store and checks the host name; no client
//     certificate is sent;
//   - proxies: libcurl's usual environment variables (http_proxy, https_proxy,
//     all_proxy, no_proxy) are honoured, as operators expect of a service.
// Failures:
//   - TimeoutError when the timeout passes before the answer is complete;
//   - TransportError for every other failure to get an answer (refused or reset
//     connection, unknown host, TLS handshake or certificate failure, malformed URL,
//     unsupported scheme).
//   Both messages name the method and the URL (user information in the URL is left out)
//   and carry libcurl's description of the failure. Nothing is retried or logged.
// libcurl stays behind this header: its users compile without libcurl's headers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rookwatchd {

enum class HttpMethod { kGet, kPost, kPut };

// Header name and value, sent in list order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient(HttpClient&&) noexcept = default;
  HttpClient& operator=(HttpClient&&) noexcept = default;
  ~HttpClient() = default;

  HttpResponse request(HttpMethod method, const std::string& url, const HttpHeaders& headers,
                       std::optional<std::string_view> body, std::chrono::milliseconds timeout);

 private:
  struct Easy;  // the libcurl easy handle
  struct EasyDeleter {
    void operator()(Easy* easy) const;
  };
  std::unique_ptr<Easy, EasyDeleter> easy_;
};

// Percent-encodes `text` for a URL path: unreserved characters (letters, digits, "-",
// ".", "_", "~") and the characters in `keep` stay as they are; every other byte,
// including each byte of a non-ASCII UTF-8 character, becomes "%XX" (upper-case hex).
std::string url_encode_path(std::string_view text, std::string_view keep);

// Encodes a query-string key or value as application/x-www-form-urlencoded: a space
// becomes "+", unreserved characters, "*" and the characters in `keep` stay, every
// other byte becomes "%XX". Never put "&", "=", "+" or "#" in `keep`: they would change
// how the query string splits or decodes.
std::string form_encode(std::string_view text, std::string_view keep = {});

// The URL as it may appear in a message: user information ("user:secret@") is cut out.
std::string printable_url(const std::string& url);

}  // namespace rookwatchd
