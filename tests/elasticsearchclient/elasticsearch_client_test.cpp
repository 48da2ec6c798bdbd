/*
 * Checks the search client in three stages: options, headers and URLs without any network, then
 * real exchanges with a SearchDouble on loopback, then failures below HTTP. The exchange tests
 * share one double, whose canned answers, documents and recorded requests are cleared before each
 * test. Such a test first gives the double an answer or documents, then sends through a client,
 * and then checks the response or what the double recorded. Several tests also pin down how the
 * double itself answers from held documents, since other checks rest on that behaviour.
 */
#include "elasticsearchclient/elasticsearch_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"
#include "search_double.h"
#include "temp_dir.h"

namespace rookwatchd {
namespace {

using testing::SearchDouble;

// Gives the message of a failed construction. The "(no error)" text makes a construction that
// wrongly succeeds show up as a plain mismatch in the caller. Exceptions not derived from Error
// pass through and fail the test.
std::string error_of(const Value& options) {
  try {
    ElasticsearchApiClient client(options);
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// ---------------------------------------------------------------- construction

TEST(ElasticsearchClientOptions, MissingHostnameFailsWithTheFixedMessage) {
  // An absent, null or empty hostname, and options that are JSON null as a whole, all have to end
  // in the same message.
  for (const char* text : {R"({})", R"({"hostname": null})", R"({"hostname": ""})",
                           R"({"port": 9200, "username": "u"})", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of(Value::parse(text)), "hostname is a required arguments");
  }
}

// The timestamp_field option goes along to show that its presence does not make construction fail.
TEST(ElasticsearchClientOptions, Defaults) {
  ElasticsearchApiClient client(Value{{"hostname", "es1"}, {"timestamp_field", "@timestamp"}});
  EXPECT_EQ(client.hostname(), "es1");
  EXPECT_EQ(client.port(), 9200);
  EXPECT_EQ(client.scheme(), "http");
  EXPECT_EQ(client.timeout(), 60);
  EXPECT_EQ(client.username(), std::nullopt);
  EXPECT_EQ(client.password(), std::nullopt);
  EXPECT_EQ(client.url(), "http://es1:9200");
}

// Numbers lose their fraction, so 9201.9 becomes 9201, but text must be a whole decimal number, so
// "9201.5" is refused. The result must be at least 1: 0.9 becomes 0 and fails like 0 itself. 70000
// is too large for a port yet fine as a timeout. An explicit null is an error here, not a request
// for the default.
TEST(ElasticsearchClientOptions, PortAndTimeoutTakeNumbersOrDecimalText) {
  struct Case {
    const char* value;  // JSON text of the option
    long port;          // expected; -1: construction fails naming the option
    long timeout;
  };
  const std::vector<Case> cases = {
      {"9201", 9201, 9201},
      {R"("9201")", 9201, 9201},
      {"9201.9", 9201, 9201},
      {R"(" 9201 ")", 9201, 9201},
      {R"("+9201")", 9201, 9201},
      {"1.5", 1, 1},
      {"70000", -1, 70000},
      {R"("9201.5")", -1, -1},
      {R"("92a1")", -1, -1},
      {R"("")", -1, -1},
      {"true", -1, -1},
      {"null", -1, -1},
      {"[9201]", -1, -1},
      {"0", -1, -1},
      {"0.9", -1, -1},
      {"-5", -1, -1},
      {"1e300", -1, -1},
  };
  for (const auto& c : cases) {
    // Each value is tried on one option at a time while the other keeps its default, so a failure
    // can only come from the option under test.
    for (const std::string option : {"port", "timeout"}) {
      SCOPED_TRACE(option + " = " + c.value);
      const long expected = option == "port" ? c.port : c.timeout;
      const Value options{{"hostname", "es1"}, {option, Value::parse(c.value)}};
      if (expected < 0) {
        // The quoted option name must be in the message. If construction succeeded, error_of
        // returns "(no error)", which has no such name, and the check fails as well.
        EXPECT_NE(error_of(options).find("'" + option + "'"), std::string::npos)
            << error_of(options);
      } else {
        const ElasticsearchApiClient client(options);
        EXPECT_EQ(option == "port" ? client.port() : client.timeout(), expected);
      }
    }
  }
}

TEST(ElasticsearchClientOptions, TextOptionsOfAnotherTypeNameTheOption) {
  for (const char* option : {"hostname", "username", "password", "scheme"}) {
    SCOPED_TRACE(option);
    Value options{{"hostname", "es1"}};
    // On the first pass this replaces the valid hostname. On the others the hostname stays good,
    // so the error has to be about the option named in the loop.
    options[option] = 42;
    EXPECT_NE(error_of(options).find(std::string("'") + option + "'"), std::string::npos);
  }
}

// The port is written even where it is the scheme's default, as with 80 for http and 443 for
// https. An IPv6 address has to come with its brackets already on, as the hostname is put in as
// given.
TEST(ElasticsearchClientOptions, BaseUrlAlwaysNamesThePortAndEscapesNothing) {
  struct Case {
    Value options;
    const char* url;
  };
  const std::vector<Case> cases = {
      {{{"hostname", "es1"}, {"port", "9200"}}, "http://es1:9200"},
      {{{"hostname", "es1"}, {"port", 9200}}, "http://es1:9200"},
      {{{"hostname", "es1"}, {"scheme", "https"}, {"port", 443}}, "https://es1:443"},
      {{{"hostname", "es1"}, {"port", 80}}, "http://es1:80"},
      {{{"hostname", "[::1]"}, {"port", 9201}}, "http://[::1]:9201"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ElasticsearchApiClient(c.options).url(), c.url) << c.options.dump();
  }
}

TEST(ElasticsearchClientOptions, AuthorizationOnlyWhenUserAndPasswordAreBothSet) {
  struct Case {
    Value credentials;
    std::optional<std::string> authorization;
  };
  // The value is "Basic " and the Base64 of user:password, so "a" and "b:c" encode the text a:b:c
  // as YTpiOmM=. An empty or null password counts as not set, and then there is no Authorization
  // header, not one with half the credentials.
  const std::vector<Case> cases = {
      {{{"username", "user"}, {"password", "pass"}}, "Basic dXNlcjpwYXNz"},
      // UTF-8 bytes of both, and a colon inside the password kept as it is.
      {{{"username", "jürgen"}, {"password", "pässwörd"}}, "Basic asO8cmdlbjpww6Rzc3fDtnJk"},
      {{{"username", "a"}, {"password", "b:c"}}, "Basic YTpiOmM="},
      {{{"username", "user"}}, std::nullopt},
      {{{"password", "pass"}}, std::nullopt},
      {{{"username", ""}, {"password", "pass"}}, std::nullopt},
      {{{"username", "user"}, {"password", ""}}, std::nullopt},
      {{{"username", "user"}, {"password", nullptr}}, std::nullopt},
      {Value::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credentials.dump());
    Value options = c.credentials;
    options["hostname"] = "es1";
    const ElasticsearchApiClient client(options);
    HttpHeaders expected = {{"Content-Type", "application/json"}};
    if (c.authorization) expected.emplace_back("Authorization", *c.authorization);
    // The whole list is compared, so an extra header or another order fails too.
    EXPECT_EQ(client.postdata_headers(), expected);
  }
}

// Path and query differ in how they write a space: %20 in the path, "+" in the query. For that
// reason a real "+" in a query value must become %2B, or it would be read back as a space.
TEST(ElasticsearchClientUrl, QueryStringAndPercentEncoding) {
  const ElasticsearchApiClient client(Value{{"hostname", "es1"}});
  struct Case {
    const char* uri;
    QueryParams params;
    const char* url;
  };
  // The uri is joined to the base with a slash of its own, so a leading slash in it gives two.
  // Parameters keep the order given, and one with an empty value still gets its "=".
  const std::vector<Case> cases = {
      {"idx/_search", {}, "http://es1:9200/idx/_search"},
      {"/idx/_search", {}, "http://es1:9200//idx/_search"},
      {"idx/_search",
       {{"size", "10"}, {"from", "5"}},
       "http://es1:9200/idx/_search?size=10&from=5"},
      {"idx/_search",
       {{"from", "5"}, {"size", "10"}},
       "http://es1:9200/idx/_search?from=5&size=10"},
      // Index patterns, lists and the characters of a query stay readable.
      {"logs-*,other.x_y/_search",
       {{"filter_path", "hits.hits._source,aggregations.*"}, {"q", "user:kimchy"}},
       "http://es1:9200/logs-*,other.x_y/_search?filter_path=hits.hits._source,aggregations.*"
       "&q=user:kimchy"},
      // What cannot stand in a URL, or would change its meaning, is encoded.
      {"my index/_search", {}, "http://es1:9200/my%20index/_search"},
      {"jörg/_search", {}, "http://es1:9200/j%C3%B6rg/_search"},
      {"a#b?c\"<>\\^`{|}[]/_search",
       {},
       "http://es1:9200/a%23b%3Fc%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D/_search"},
      {"a\tb\x01/_search", {}, "http://es1:9200/a%09b%01/_search"},
      // "%" stays: an index written already encoded goes out as written.
      {"%3Clogs-%7Bnow%2Fd%7D%3E/_search", {}, "http://es1:9200/%3Clogs-%7Bnow%2Fd%7D%3E/_search"},
      {"my%20index/_search", {}, "http://es1:9200/my%20index/_search"},
      {"idx/_search",
       {{"q", "a b&c=d+é"}, {"k y", ""}},
       "http://es1:9200/idx/_search?q=a+b%26c%3Dd%2B%C3%A9&k+y="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client.request_url(c.uri, c.params), c.url) << c.uri;
  }
}

TEST(ElasticsearchClientResponse, JsonOfANonJsonBodyFails) {
  const SearchResponse html{502, "<html>Bad Gateway</html>"};
  EXPECT_THROW(html.json(), ResponseDecodeError);
  // A default response has no JSON in its text, so decoding it fails too; the check is on the base
  // type Error, which callers may catch.
  EXPECT_THROW(SearchResponse{}.json(), Error);
  const SearchResponse ok{200, R"({"b": 1, "a": [true, null]})"};
  EXPECT_EQ(ok.json().dump(), R"({"b":1,"a":[true,null]})");  // order of the text kept
}

// ---------------------------------------------------------------- against the double

class ElasticsearchClientExchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An operator's proxy settings must not send loopback tests elsewhere.
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    double_ = std::make_unique<SearchDouble>();
  }
  // Ends the double with the suite instead of leaving it to the destruction of statics at program
  // exit.
  static void TearDownTestSuite() { double_.reset(); }

  // The double outlives each test, so whatever one test left behind would otherwise answer the
  // next one or spoil its request count.
  void SetUp() override {
    double_->clear_scenarios();
    double_->clear_documents();
    double_->clear_requests();
  }

  // Entries in extra replace the defaults of the same name, so {"timeout", 1} takes the place of
  // 10. Each call builds a new client, which matters where tests look at connection reuse.
  static ElasticsearchApiClient client(const Value& extra = Value::object()) {
    Value options{{"hostname", "127.0.0.1"}, {"port", double_->port()}, {"timeout", 10}};
    options.update(extra);
    return ElasticsearchApiClient(options);
  }

  // Requires exactly one request since the last clear, which is why tests that send several call
  // clear_requests() between them. The count check is not fatal, as the function returns a value:
  // with none recorded it gives an empty object, with several the last one.
  static Value only_request() {
    const Value requests = double_->requests();
    EXPECT_EQ(requests.size(), 1u) << requests.dump();
    return requests.empty() ? Value::object() : requests.back();
  }

  static std::unique_ptr<SearchDouble> double_;
};

// Null until SetUpTestSuite fills it, so the port is known only while the suite runs.
std::unique_ptr<SearchDouble> ElasticsearchClientExchange::double_;

TEST_F(ElasticsearchClientExchange, SearchPathAndQueryStringAsSent) {
  // The answer is registered under the whole text "logs-*,other", the index part of the path as
  // the client sends it.
  double_->set_sample("logs-*,other", "hits-8x.json");
  auto c = client();
  c.post("logs-*,other/_search");
  EXPECT_EQ(only_request()["path"], "/logs-*,other/_search");
  double_->clear_requests();

  c.get("logs-*,other/_search", {{"size", "10"}, {"filter_path", "hits.hits._source,took"}});
  EXPECT_EQ(only_request()["path"],
            "/logs-*,other/_search?size=10&filter_path=hits.hits._source,took");
  double_->clear_requests();

  // No answer is registered for this path. Only the recorded request matters here, so the status
  // that comes back is not looked at.
  c.post("/logs/_search");
  EXPECT_EQ(only_request()["path"], "//logs/_search");
}

// The double records the raw path and the decoded index name separately. The answer is registered
// under the decoded name, so status 200 already shows that the encoding was undone to the same
// text; ü travels as %C3%BC.
TEST_F(ElasticsearchClientExchange, EncodedIndexReachesTheServiceAsTheSameName) {
  double_->set_response("web logs ü", 200, R"({"hits": {"hits": []}})");
  const SearchResponse r = client().post("web logs ü/_search", {}, "{}");
  EXPECT_EQ(r.status, 200);
  const Value request = only_request();
  EXPECT_EQ(request["path"], "/web%20logs%20%C3%BC/_search");
  EXPECT_EQ(request["index"], "web logs ü");
}

// If the client encoded "%" again, %3C would go out as %253C and the double would decode the index
// to the encoded text instead of <logs-{now/d}>.
TEST_F(ElasticsearchClientExchange, DateMathIndexWrittenEncodedIsSearchedAsWritten) {
  double_->set_response("<logs-{now/d}>", 200, R"({"hits": {"hits": []}})");
  const SearchResponse r = client().post("%3Clogs-%7Bnow%2Fd%7D%3E/_search", {}, "{}");
  EXPECT_EQ(r.status, 200);
  const Value request = only_request();
  EXPECT_EQ(request["path"], "/%3Clogs-%7Bnow%2Fd%7D%3E/_search");
  EXPECT_EQ(request["index"], "<logs-{now/d}>");
}

TEST_F(ElasticsearchClientExchange, HeadersOnEveryMethod) {
  double_->set_response("idx", 200, "{}");
  for (const bool with_auth : {false, true}) {
    // The second client has a user but an empty password, so it must behave like one with no
    // credentials at all.
    auto c = with_auth ? client({{"username", "user"}, {"password", "pass"}})
                       : client({{"username", "user"}, {"password", ""}});
    for (const char* method : {"GET", "POST", "PUT"}) {
      SCOPED_TRACE(std::string(method) + (with_auth ? " with credentials" : " without"));
      double_->clear_requests();
      const std::string m = method;
      if (m == "GET") c.get("idx/_search");
      if (m == "POST") c.post("idx/_search", {}, "{}");
      if (m == "PUT") c.put("idx/_search", {}, "{}");
      const Value request = only_request();
      EXPECT_EQ(request["method"], m);
      const Value& headers = request["headers"];
      EXPECT_EQ(headers.value("Content-Type", ""), "application/json");
      if (with_auth) {
        EXPECT_EQ(headers.value("Authorization", ""), "Basic dXNlcjpwYXNz");
      } else {
        EXPECT_FALSE(headers.contains("Authorization")) << headers.dump();
      }
      // An Expect header would make the client wait for an interim answer before it sends the
      // body.
      EXPECT_FALSE(headers.contains("Expect")) << headers.dump();
    }
  }
}

TEST_F(ElasticsearchClientExchange, BodySentUnchanged) {
  double_->set_response("idx", 200, "{}");
  auto c = client();
  // More than 1 KiB, so a client that waited for "100 Continue" would show it too.
  const std::string body = "{\"query\": {\"query_string\": {\"query\": \"x:\\\"é ü\\\"\"}}}\n" +
                           std::string(2000, ' ') + "\r\n";
  c.post("idx/_search", {}, body);
  c.put("idx/_search", {}, body);
  c.get("idx/_search");
  c.post("idx/_search");
  const Value requests = double_->requests();
  // The order is that of the calls above: POST, PUT and GET, then a POST with no body argument.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["body"], body);
  EXPECT_FALSE(requests[0]["headers"].contains("Expect")) << requests[0].dump();
  EXPECT_EQ(requests[1]["body"], body);
  // A GET has no body at all, which the double records as null. A POST without one still sends an
  // empty body, recorded as an empty string.
  EXPECT_TRUE(requests[2]["body"].is_null()) << requests[2].dump();
  EXPECT_EQ(requests[3]["body"], "");
}

TEST_F(ElasticsearchClientExchange, EveryStatusComesBackWithItsBody) {
  struct Case {
    const char* index;
    int status;
    const char* sample;  // body from the shared samples, or the body text itself
  };
  const std::vector<Case> cases = {
      {"ok", 200, "terms-agg-7x.json"},
      {"created", 201, nullptr},
      {"missing", 404, "error-404-index-not-found.json"},
      {"broken", 500, nullptr},
      {"unavailable", 503, "error-503-no-shard-available.json"},
      {"bad", 400, "error-400-query-string.json"},
  };
  for (const auto& c : cases) {
    // Without a sample the body is built around the status, so 500 gives {"error": {"type": "x"},
    // "status": 500}.
    const std::string body =
        c.sample ? testing::read_sample(c.sample)
                 : R"({"error": {"type": "x"}, "status": )" + std::to_string(c.status) + "}";
    double_->set_response(c.index, c.status, body);
  }
  // One client sends every request, so each error status is followed by another exchange on the
  // same object.
  auto cl = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const SearchResponse r = cl.post(std::string(c.index) + "/_search", {}, "{}");
    EXPECT_EQ(r.status, c.status);
    if (c.sample) {
      EXPECT_EQ(r.text, testing::read_sample(c.sample));
    }
    // The bodies of the other cases repeat the HTTP status in a "status" member, which ties each
    // answer to the right index.
    if (c.status != 200) {
      EXPECT_EQ(r.json()["status"], c.status);
    }
  }
}

// Nothing is registered for this index, so the 404 and its body are made by the double itself.
TEST_F(ElasticsearchClientExchange, UnknownIndexAnswersTheServicesNotFoundShape) {
  const SearchResponse r = client().post("nosuch/_search", {}, "{}");
  EXPECT_EQ(r.status, 404);
  const Value body = r.json();
  EXPECT_EQ(body["error"]["type"], "index_not_found_exception");
  EXPECT_EQ(body["error"]["index"], "nosuch");
  EXPECT_EQ(body["status"], 404);
}

TEST_F(ElasticsearchClientExchange, NonJsonBodyIsReturnedAndOnlyDecodingFails) {
  double_->set_response("idx", 502, "<html>Bad Gateway</html>");
  // The call has to return normally on a 502 with HTML in it. The exception belongs to json()
  // alone, so a caller can still read the status and the text.
  const SearchResponse r = client().post("idx/_search", {}, "{}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.text, "<html>Bad Gateway</html>");
  EXPECT_THROW(r.json(), ResponseDecodeError);
}

// ---------------------------------------------------------------- held documents

double epoch_now() {
  // Seconds with their fraction, on the wall clock, because indexed_at values are points in real
  // time.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The body the daemon sends for an aggregate rule over [gte, lte], with `size`.
std::string window_body(const char* gte, const char* lte, int size, bool terms) {
  // The order of the filter array matters: the range comes first and the query_string second, and
  // a later test replaces the query through filter[1].
  Value body{
      {"query",
       {{"bool",
         {{"filter", Value::array({Value{{"range", {{"@timestamp", {{"gte", gte}, {"lte", lte}}}}}},
                                   Value{{"query_string", {{"query", "*"}}}}})}}}}},
      {"size", size}};
  if (terms) body["aggs"] = Value{{"hosts", {{"terms", {{"field", "host"}}}}}};
  return body.dump();
}

TEST_F(ElasticsearchClientExchange, HeldDocumentsAnswerInTheServicesShape) {
  const double now = epoch_now();
  // The "at" time is the event time that the range filter looks at. The indexed_at time is
  // separate and decides from when the document can be found.
  const auto doc = [](const char* host, const char* at, double indexed_at) {
    return Value{{"_source", {{"@timestamp", at}, {"host", host}}}, {"indexed_at", indexed_at}};
  };
  // Documents with an indexed_at ten seconds ago can be found at once; the one an hour ahead must
  // stay hidden for the whole test. The hits checked at the end carry the ids "1" and "2",
  // following the order given here.
  double_->add_documents("events",
                         Value::array({doc("web1", "2026-12-15T10:00:00Z", now - 10),
                                       doc("web2", "2026-12-15T10:00:20.250Z", now - 10),
                                       doc("web1", "2026-12-15T10:00:30.500Z", now - 10),
                                       doc("web2", "2026-12-15T10:00:40Z", now + 3600),  // not yet
                                       doc("web3", "2026-12-15T09:00:00Z", now - 10)}));
  // With no @timestamp this document is outside every range, so web4 must not appear in any
  // answer.
  double_->add_documents("events", Value::array({Value{{"_source", {{"host", "web4"}}}}}));
  ElasticsearchApiClient c = client();

  struct Case {
    const char* gte;
    const char* lte;
    const char* buckets;
    int total;
  };
  // Both ends of the range are included: a window of the single instant 10:00:00 finds the
  // document at that time. The instant 10:00:30 finds nothing, as the nearest document is at
  // 30.500. In the first window web1 counts twice and web2 once, because its second document is
  // not yet indexed. Buckets come by falling count, and equal counts by key.
  const Case cases[] = {
      {"2026-12-15T10:00:00Z", "2026-12-15T10:01:00Z",
       R"([{"key":"web1","doc_count":2},{"key":"web2","doc_count":1}])", 3},
      {"2026-12-15T10:00:00Z", "2026-12-15T10:00:00Z", R"([{"key":"web1","doc_count":1}])", 1},
      {"2026-12-15T10:00:30Z", "2026-12-15T10:00:30Z", "[]", 0},
      // web2's document at 10:00:20.250 is after the end.
      {"2026-12-15T08:00:00Z", "2026-12-15T10:00:20Z",
       R"([{"key":"web1","doc_count":1},{"key":"web3","doc_count":1}])", 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.gte) + ".." + k.lte);
    const SearchResponse r = c.post("events/_search", {}, window_body(k.gte, k.lte, 0, true));
    ASSERT_EQ(r.status, 200) << r.text;
    const Value answer = r.json();
    EXPECT_EQ(answer["aggregations"]["hosts"]["buckets"].dump(), k.buckets);
    EXPECT_EQ(answer["aggregations"]["hosts"]["sum_other_doc_count"], 0);
    EXPECT_EQ(answer["hits"]["total"].dump(),
              R"({"value":)" + std::to_string(k.total) + R"(,"relation":"eq"})");
    // Size 0 returns no documents, yet the total and the buckets still count all matches.
    EXPECT_EQ(answer["hits"]["hits"].dump(), "[]");
  }

  // Size 2 is below the three matches, so the total has to say 3 while only the first two
  // documents come back.
  const SearchResponse hits = c.post(
      "events/_search", {}, window_body("2026-12-15T10:00:00Z", "2026-12-15T10:01:00Z", 2, false));
  ASSERT_EQ(hits.status, 200) << hits.text;
  const Value answer = hits.json();
  EXPECT_FALSE(answer.contains("aggregations"));
  EXPECT_EQ(answer["hits"]["total"]["value"], 3);
  EXPECT_EQ(
      answer["hits"]["hits"].dump(),
      R"([{"_index":"events","_id":"1","_score":0.0,"_source":{"@timestamp":"2026-12-15T10:00:00Z","host":"web1"}},)"
      R"({"_index":"events","_id":"2","_score":0.0,"_source":{"@timestamp":"2026-12-15T10:00:20.250Z","host":"web2"}}])");
}

TEST_F(ElasticsearchClientExchange, HeldDocumentsTurnUpWhenIndexedAndGiveWayToAScenario) {
  // Gives the total for the window, or the negated HTTP status, so a 503 comes back as -503 and
  // cannot be mistaken for a number of documents.
  const auto count = [](ElasticsearchApiClient& c) {
    const SearchResponse r = c.post(
        "late/_search", {}, window_body("2026-12-15T10:00:00Z", "2026-12-15T10:01:00Z", 0, false));
    return r.status == 200 ? r.json()["hits"]["total"]["value"].get<int>()
                           : -static_cast<int>(r.status);
  };
  ElasticsearchApiClient c = client();
  double_->add_documents("late",
                         Value::array({Value{{"_source", {{"@timestamp", "2026-12-15T10:00:10Z"}}},
                                             {"indexed_at", epoch_now() + 1}}}));
  // The document becomes visible one second after it was added, so this first count has to run
  // within that second.
  EXPECT_EQ(count(c), 0);
  // The loop ends as soon as the document turns up. The limit of 20 seconds turns a document that
  // stays hidden into a failed check below instead of an endless wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count(c) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(count(c), 1);

  // A canned answer takes precedence over the held documents of the same index. Clearing the
  // scenarios leaves the documents in place, so the count returns to 1.
  double_->set_response("late", 503, R"({"error": "down", "status": 503})");
  EXPECT_EQ(count(c), -503);
  double_->clear_scenarios();
  EXPECT_EQ(count(c), 1);
  const Value requests = double_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["status"], 200);
  // The last two recorded requests are the one answered by the scenario and the one after it was
  // cleared.
  EXPECT_EQ(requests[requests.size() - 2]["status"], 503);
}

TEST_F(ElasticsearchClientExchange, HeldDocumentsRefuseWhatTheDoubleCannotRead) {
  // The empty list makes the index known without any documents, so the answers below are about the
  // search body and not a 404 for the index.
  double_->add_documents("events", Value::array());
  ElasticsearchApiClient c = client();
  struct Case {
    const char* body;
    const char* reason;
  };
  // Each body fails at a different point: the query text, the query type, the aggregation type, a
  // date in the range, and the JSON itself. An unreadable query must give an error, since an empty
  // result would look like a valid answer.
  const Case cases[] = {
      {R"({"query": {"bool": {"filter": [{"query_string": {"query": "host:(web1"}}]}}})",
       R"(query_string [host:(web1]: a "(" is not closed)"},
      {R"({"query": {"match": {"host": "web1"}}})", "the double does not read query [match]"},
      {R"({"aggs": {"a": {"cardinality": {"field": "ms"}}}})",
       "aggregation [a]: the double does not read aggregation type [cardinality]"},
      {R"({"query": {"bool": {"filter": [{"range": {"t": {"gte": "yesterday"}}}]}}})",
       "range of [t]"},
      {"{not json", "the search body is not JSON"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    const SearchResponse r = c.post("events/_search", {}, k.body);
    EXPECT_EQ(r.status, 400);
    const Value error = r.json().at("error");
    EXPECT_EQ(error.at("type"), "parsing_exception") << r.text;
    // Only part of the reason is compared, so the double may put more text around it.
    EXPECT_NE(error.at("reason").get<std::string>().find(k.reason), std::string::npos) << r.text;
  }
}

// Documents from a file at start and from /_bulk, found by the rule queries the daemon
// sends: the sample web-errors rule's status range on host.keyword buckets, and a
// disk-full phrase among hits.
TEST(SearchDoubleDocuments, FileAndBulkDocumentsAnswerTheDaemonsQueries) {
  const testing::TempDir dir("rw-double");
  testing::SearchDoubleOptions options;
  options.documents_file = dir.write(
      "docs.ndjson", R"({"@timestamp": "2026-12-15T10:00:10Z", "host": "web1", "status": 500})"
                     "\n"
                     R"({"@timestamp": "2026-12-15T10:00:20Z", "host": "web1", "status": 404})"
                     "\n");
  // The file holds bare documents, one to a line, so the index they belong to is named here.
  options.documents_index = "weblogs-1";
  SearchDouble search(options);
  // The bulk text comes in pairs of lines, an action that names the index and then the document.
  // These four lines therefore make two items.
  const Value posted = search.bulk(
      R"({"index": {"_index": "weblogs-2"}})"
      "\n"
      R"({"@timestamp": "2026-12-15T10:00:30Z", "host": "Web2", "status": 503})"
      "\n"
      R"({"index": {"_index": "syslog-1"}})"
      "\n"
      R"({"@timestamp": "2026-12-15T10:00:40Z", "hostname": "db1", "message": "write failed: No space left on device"})"
      "\n");
  EXPECT_EQ(posted["errors"], false);
  ASSERT_EQ(posted["items"].size(), 2U);
  EXPECT_EQ(posted["items"][0]["index"]["status"], 201);
  EXPECT_EQ(posted["items"][0]["index"]["result"], "created");

  ElasticsearchApiClient c(Value{{"hostname", "127.0.0.1"}, {"port", search.port()}});
  // Starts from the daemon's window, puts the query text in the second filter and then lets extra
  // replace or add top-level members, so {"size", 100} takes the place of the 0 passed above.
  const auto body = [](const char* query, const Value& extra) {
    Value b = Value::parse(window_body("2026-12-15T10:00:00Z", "2026-12-15T10:01:00Z", 0, false));
    b["query"]["bool"]["filter"][1]["query_string"]["query"] = query;
    b.update(extra);
    return b.dump();
  };
  // The pattern covers both weblogs indices, so one match comes from the file and one from the
  // bulk call. The document with status 404 is outside 500 to 599 and is not counted.
  const SearchResponse errors = c.post(
      "weblogs-*/_search", {},
      body("status:[500 TO 599]",
           Value{{"aggs", {{"hosts", {{"terms", {{"field", "host.keyword"}, {"size", 50}}}}}}}}));
  ASSERT_EQ(errors.status, 200) << errors.text;
  // Both hosts have one document, so the key decides the order, and "W" sorts before "w" by its
  // byte value.
  EXPECT_EQ(errors.json()["aggregations"]["hosts"]["buckets"].dump(),
            R"([{"key":"Web2","doc_count":1},{"key":"web1","doc_count":1}])");
  const SearchResponse disk = c.post(
      "syslog-*/_search", {}, body(R"(message:"No space left on device")", Value{{"size", 100}}));
  ASSERT_EQ(disk.status, 200) << disk.text;
  // Fatal, because the next lines index the first hit.
  ASSERT_EQ(disk.json()["hits"]["hits"].size(), 1U);
  EXPECT_EQ(disk.json()["hits"]["hits"][0]["_source"]["hostname"], "db1");
  EXPECT_EQ(disk.json()["hits"]["hits"][0]["_index"], "syslog-1");
}

TEST_F(ElasticsearchClientExchange, SlowAnswerIsATimeoutAndTheClientStaysUsable) {
  // Two passes: the first answer comes too late, the second at once.
  double_->set_responses("slow", Value::parse(R"([{"status": 200, "body": "{}", "delay": 3},
                                                  {"status": 200, "body": "{}"}])"));
  // One second is well under the three seconds of the first answer; the fixture's usual ten would
  // let it arrive.
  auto c = client({{"timeout", 1}});
  EXPECT_THROW(c.post("slow/_search", {}, "{}"), TimeoutError);
  EXPECT_EQ(c.post("slow/_search", {}, "{}").status, 200);
}

// The time-out counts the transfer's time as it goes: a service that would answer much
// later ends the request at about the time-out, not once its answer comes.
TEST_F(ElasticsearchClientExchange, TimeoutEndsTheRequestWithoutWaitingForTheAnswer) {
  double_->set_response("late", 200, "{}", 6);
  auto c = client({{"timeout", 1}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(c.post("late/_search", {}, "{}"), TimeoutError);
  // The limit lies between the time-out of 1 second and the delay of 6, so a slow machine has some
  // room, but a client that noticed the time-out only when the answer came would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST_F(ElasticsearchClientExchange, RequestsShareOneConnection) {
  double_->set_response("idx", 200, "{}");
  // This client makes the first three requests, with three methods and an error status among them.
  // The second client below makes the fourth.
  auto first = client();
  first.post("idx/_search", {}, "{}");
  first.get("idx/_search");
  double_->set_response("idx", 404, "{}");  // an error status does not end the connection
  first.put("idx/_search", {}, "{}");
  auto second = client();
  second.post("idx/_search", {}, "{}");
  const Value requests = double_->requests();
  ASSERT_EQ(requests.size(), 4u);
  // Reuse is checked in two ways: the connection the double recorded and the client's own port,
  // which a new connection would normally change.
  EXPECT_EQ(requests[1]["connection"], requests[0]["connection"]);
  EXPECT_EQ(requests[2]["connection"], requests[0]["connection"]);
  EXPECT_EQ(requests[1]["client_port"], requests[0]["client_port"]);
  // The first client still exists at this point, so the new connection shows that clients do not
  // share theirs.
  EXPECT_NE(requests[3]["connection"], requests[0]["connection"]);
}

// ---------------------------------------------------------------- transport failures

TEST(ElasticsearchClientTransport, RefusedConnectionIsATransportErrorNotATimeout) {
  // Nothing is started on this port, so the connection is refused at once, well within the five
  // seconds of the time-out.
  const int port = testing::free_port();
  ElasticsearchApiClient c(Value{{"hostname", "127.0.0.1"},
                                 {"port", port},
                                 {"timeout", 5},
                                 {"username", "user"},
                                 {"password", "s3cret"}});
  // Handlers are tried in order, so the one for TimeoutError stands before the one for
  // TransportError and a timeout is reported as such.
  try {
    c.post("idx/_search", {}, "{}");
    FAIL() << "no failure";
  } catch (const TimeoutError& e) {
    FAIL() << "timeout: " << e.what();
  } catch (const TransportError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("127.0.0.1:" + std::to_string(port) + "/idx/_search"), std::string::npos)
        << message;
    // The client was given credentials so that this can be checked: the message names the URL, but
    // the password must not appear in it.
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
  }
}

TEST(ElasticsearchClientTransport, UntrustedCertificateIsATransportError) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("rw-es-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + cert + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  {
    // The double lives in a block of its own, so it is gone before the directory with its
    // certificate and key is removed.
    testing::SearchDoubleOptions options;
    options.certfile = cert;
    options.keyfile = key;
    SearchDouble tls(options);
    ElasticsearchApiClient c(Value{
        {"hostname", "127.0.0.1"}, {"port", tls.port()}, {"scheme", "https"}, {"timeout", 10}});
    try {
      c.post("idx/_search", {}, "{}");
      // ADD_FAILURE records the failure and goes on, where FAIL would return from the test and
      // leave the directory behind.
      ADD_FAILURE() << "a self-signed certificate was accepted";
    } catch (const TimeoutError& e) {
      ADD_FAILURE() << "timeout: " << e.what();
    } catch (const TransportError& e) {
      EXPECT_NE(std::string(e.what()).find("https://127.0.0.1:"), std::string::npos) << e.what();
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rookwatchd
