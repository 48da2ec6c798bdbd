#include "http/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "free_port.h"
#include "search_double.h"

namespace rookwatchd {
namespace {

TEST(PercentEncoding, PathAndFormEncoding) {
  struct Case {
    const char* text;
    const char* keep;
    const char* path;
    const char* form;
  };
  const std::vector<Case> cases = {
      {"AZaz09-._~", "", "AZaz09-._~", "AZaz09-._~"},
      {"a b", "", "a%20b", "a+b"},
      {"a+b", "", "a%2Bb", "a%2Bb"},
      {"é€", "", "%C3%A9%E2%82%AC", "%C3%A9%E2%82%AC"},
      {"x*,/y", "", "x%2A%2C%2Fy", "x*%2C%2Fy"},  // form encoding always keeps "*"
      {"x*,/y", ",/", "x%2A,/y", "x*,/y"},
      {"%", "", "%25", "%25"},
      {"", ",", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(url_encode_path(c.text, c.keep), c.path);
    EXPECT_EQ(form_encode(c.text, c.keep), c.form);
  }
  // Control bytes and NUL are encoded, never kept.
  EXPECT_EQ(url_encode_path(std::string("a\0b\x7f\n", 5), ""), "a%00b%7F%0A");
}

TEST(HttpClient, FailureMessageLeavesOutUserInformation) {
  const int port = testing::free_port();
  HttpClient client;
  try {
    client.request(HttpMethod::kGet, "http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/x",
                   {}, std::nullopt, std::chrono::seconds(5));
    FAIL() << "no failure";
  } catch (const TransportError& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    EXPECT_NE(message.find("GET http://127.0.0.1:" + std::to_string(port) + "/x"),
              std::string::npos)
        << message;
  }
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
  HttpClient client;
  EXPECT_THROW(client.request(HttpMethod::kGet, "file:///etc/hostname", {}, std::nullopt,
                              std::chrono::seconds(5)),
               TransportError);
}

TEST(HttpClient, HeadersInOrderEmptyValuesKeptAndNoFormContentType) {
  testing::SearchDouble server;
  server.set_response("idx", 200, "{}");
  HttpClient client;
  const HttpHeaders headers = {{"X-B", "2"}, {"X-Empty", ""}, {"X-A", "1"}};
  const HttpResponse r = client.request(HttpMethod::kPost, server.base_url() + "/idx/_search",
                                        headers, "k=v", std::chrono::seconds(10));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  const auto request = server.requests().at(0);
  std::vector<std::string> names;
  for (const auto& [name, value] : request["headers"].items()) {
    if (name.rfind("X-", 0) == 0) names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"X-B", "X-Empty", "X-A"}));
  EXPECT_EQ(request["headers"]["X-Empty"], "");
  EXPECT_FALSE(request["headers"].contains("Content-Type")) << request.dump();
  EXPECT_EQ(request["body"], "k=v");
}

}  // namespace
}  // namespace rookwatchd
