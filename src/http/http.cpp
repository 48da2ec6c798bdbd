#include "http/http.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <new>

#include "common/errors.h"
#include "common/percent_encoding.h"

namespace rookwatchd {
namespace {

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw TransportError("libcurl could not be initialised");
    }
  });
}

const char* method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::kGet: return "GET";
    case HttpMethod::kPost: return "POST";
    case HttpMethod::kPut: return "PUT";
  }
  return "GET";
}

size_t append_body(char* data, size_t size, size_t count, void* userdata) {
  // An exception must not cross libcurl's C frames; a short count aborts the transfer.
  try {
    static_cast<std::string*>(userdata)->append(data, size * count);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return size * count;
}

// The time a transfer has had, as its progress callback counts it: libcurl calls the
// callback at least once a second while a transfer waits, so a longer gap between two
// calls means this process was not running (stopped, or not scheduled). Such a gap
// counts as one tick, so that the answer that arrived meanwhile is read, not taken for a
// time-out; libcurl's own time-out reads a clock that runs on while the process stands.
struct TransferClock {
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kTick{1000};

  Clock::duration limit;
  Clock::time_point last = Clock::now();
  Clock::duration counted{};
  bool expired = false;
};

int count_transfer_time(void* userdata, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/,
                        curl_off_t /*ultotal*/, curl_off_t /*ulnow*/) {
  auto& clock = *static_cast<TransferClock*>(userdata);
  const auto now = TransferClock::Clock::now();
  const auto gap = now - clock.last;
  clock.last = now;
  clock.counted += std::min<TransferClock::Clock::duration>(gap, TransferClock::kTick);
  if (clock.counted < clock.limit) return 0;
  clock.expired = true;
  return 1;  // libcurl ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

void append_header(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw std::bad_alloc();
  // `grown` is the same head when the list was not empty; ownership moves over.
  (void)list.release();
  list.reset(grown);
}

HeaderList build_headers(const HttpHeaders& headers) {
  HeaderList list;
  bool has_content_type = false;
  for (const auto& [name, value] : headers) {
    // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    append_header(list, line);
    if (strcasecmp(name.c_str(), "Content-Type") == 0) has_content_type = true;
  }
  // libcurl would add "Expect: 100-continue" to larger bodies (one more round trip) and
  // a form Content-Type to every POST; only what the caller asked for goes out.
  append_header(list, "Expect:");
  if (!has_content_type) append_header(list, "Content-Type:");
  return list;
}

template <typename T>
void set(CURL* handle, CURLoption option, T value) {
  if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
    throw TransportError("libcurl refused option " + std::to_string(static_cast<int>(option)));
  }
}

}  // namespace

struct HttpClient::Easy {
  struct Cleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  std::unique_ptr<CURL, Cleanup> handle;
};

void HttpClient::EasyDeleter::operator()(Easy* easy) const { delete easy; }

HttpClient::HttpClient() : easy_(new Easy) {
  global_init();
  easy_->handle.reset(curl_easy_init());
  if (!easy_->handle) throw TransportError("libcurl could not create a handle");
}

HttpResponse HttpClient::request(HttpMethod method, const std::string& url,
                                 const HttpHeaders& headers, std::optional<std::string_view> body,
                                 std::chrono::milliseconds timeout) {
  CURL* h = easy_->handle.get();
  // Resetting keeps the handle's open connections and DNS cache, so the next request to
  // the same server reuses its connection, while no option of the previous request
  // (method, body) can leak into this one.
  curl_easy_reset(h);

  const HeaderList header_list = build_headers(headers);
  HttpResponse response;
  std::array<char, CURL_ERROR_SIZE> error{};
  // The buffer and the header list die with this frame; the handle, which outlives it,
  // must not point at them whichever way the function is left.
  struct Detach {
    CURL* handle;
    ~Detach() {
      curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
      curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    }
  } detach{h};

  set(h, CURLOPT_URL, url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(h, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for name look-ups
  set(h, CURLOPT_FOLLOWLOCATION, 0L);
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The time-out is the transfer's own time (TransferClock); libcurl's, which a paused
  // process would see pass, bounds only the connection's set-up. It reads 0 as "no
  // limit"; a caller never means that.
  const long limit_ms = std::max<long>(1, static_cast<long>(timeout.count()));
  TransferClock transfer{std::chrono::milliseconds(limit_ms)};
  set(h, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
  set(h, CURLOPT_NOPROGRESS, 0L);
  set(h, CURLOPT_XFERINFOFUNCTION, &count_transfer_time);
  set(h, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  set(h, CURLOPT_HTTPHEADER, header_list.get());
  set(h, CURLOPT_WRITEFUNCTION, &append_body);
  set(h, CURLOPT_WRITEDATA, static_cast<void*>(&response.body));
  set(h, CURLOPT_ERRORBUFFER, error.data());

  // Never a null pointer: libcurl would read the body from a callback instead.
  const char* const payload = body && !body->empty() ? body->data() : "";
  const auto payload_size = static_cast<curl_off_t>(body ? body->size() : 0);
  switch (method) {
    case HttpMethod::kGet:
      set(h, CURLOPT_HTTPGET, 1L);
      if (body) {
        set(h, CURLOPT_CUSTOMREQUEST, "GET");
        set(h, CURLOPT_POSTFIELDSIZE_LARGE, payload_size);
        set(h, CURLOPT_POSTFIELDS, payload);
      }
      break;
    case HttpMethod::kPost:
    case HttpMethod::kPut:
      if (method == HttpMethod::kPut) set(h, CURLOPT_CUSTOMREQUEST, "PUT");
      set(h, CURLOPT_POST, 1L);
      set(h, CURLOPT_POSTFIELDSIZE_LARGE, payload_size);
      set(h, CURLOPT_POSTFIELDS, payload);
      break;
  }

  const CURLcode rc = curl_easy_perform(h);

  if (rc != CURLE_OK) {
    const std::string detail = error[0] != '\0' ? error.data() : curl_easy_strerror(rc);
    const std::string message =
        std::string(method_name(method)) + " " + printable_url(url) + ": " + detail;
    if (rc == CURLE_ABORTED_BY_CALLBACK && transfer.expired) {
      throw TimeoutError(std::string(method_name(method)) + " " + printable_url(url) +
                         ": no complete answer within " + std::to_string(limit_ms) +
                         " milliseconds of transfer");
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) throw TimeoutError(message);
    throw TransportError(message);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::string url_encode_path(std::string_view text, std::string_view keep) {
  return percent_encode(text, keep, false);
}

std::string form_encode(std::string_view text, std::string_view keep) {
  std::string kept = "*";
  kept.append(keep);
  return percent_encode(text, kept, true);
}

// The URL as it may appear in a message: user information ("user:secret@") is cut out.
std::string printable_url(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const auto authority = scheme_end + 3;
  const auto authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const auto at = url.rfind('@', authority_end - 1);
  if (at == std::string::npos || at < authority) return url;
  return url.substr(0, authority) + url.substr(at + 1);
}

}  // namespace rookwatchd
