// HttpClient: a small HTTP/1.1 client over libcurl, shared by the search client and the
// metrics client.
//
// The design in full: http/http.md beside this header.
//
// One object owns one libcurl easy handle and keeps it for its whole life, so that a
// connection left open by the server is reused for the next request to the same host.
// An object is used by one thread at a time (each thread builds its own); different
// objects may be used from different threads at once. libcurl's global set-up runs once
// per process, on the first construction.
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
