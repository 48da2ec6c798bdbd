// InfluxdbClient: how lines, URLs and headers are built (no server needed), and writes,
// flushes and queries against a real influxd on loopback, read back through the
// server's own query interface.
#include "influxclient/influxdb_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "free_port.h"
#include "influxdb_server.h"

namespace rookwatchd {
namespace {

using testing::InfluxdbServer;

// Microseconds since the epoch, the unit that precision=u in the write URL announces. It reads the
// system clock, so its values can be compared with the timestamps the client puts on its lines.
long long now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------
// Construction

struct ConstructionCase {
  // Also the name of the generated test, so it may hold just letters, digits and underscores and
  // must differ from the other labels in its suite.
  const char* label;
  InfluxdbClientOptions options;
  std::string url;
  HttpHeaders headers;
};
// GoogleTest finds this by argument type and prints the label for a failed case; without it the
// report would show the struct as raw bytes.
void PrintTo(const ConstructionCase& c, std::ostream* os) { *os << c.label; }

// Host and port differ from the defaults localhost and 8086, so an expected URL with h:8087 proves
// that the options were used. Username and password stay optional here because absent and empty
// are separate cases below.
InfluxdbClientOptions opts(std::optional<std::string> username, std::optional<std::string> password,
                           std::optional<std::string> uri = std::nullopt) {
  InfluxdbClientOptions o;
  o.hostname = "h";
  o.port = 8087;
  o.dbname = "d";
  o.username = std::move(username);
  o.password = std::move(password);
  o.uri = std::move(uri);
  return o;
}

const std::pair<std::string, std::string> kContentType{"Content-Type", "application/octet-stream"};

class InfluxdbClientConstruction : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(InfluxdbClientConstruction, WriteUrlAndHeaders) {
  const ConstructionCase& c = GetParam();
  const InfluxdbClient client(c.options);
  EXPECT_EQ(client.postdata_url(), c.url);
  EXPECT_EQ(client.postdata_headers(), c.headers);
  // Building a client queues nothing by itself.
  EXPECT_TRUE(client.queued_metrics().empty());
}

// A uri without a leading slash gets one, and one that has it is taken as it stands. The
// Authorization header is expected just where username and password are both present and not
// empty; with either one missing or empty the request goes out without credentials, and no error
// is raised.
INSTANTIATE_TEST_SUITE_P(
    Options, InfluxdbClientConstruction,
    ::testing::Values(ConstructionCase{"defaults",
                                       [] {
                                         // Sets the database name alone, so host, port and path in
                                         // the expected URL come from the defaults of the options.
                                         // opts() would overwrite two of them.
                                         InfluxdbClientOptions o;
                                         o.dbname = "metrics";
                                         return o;
                                       }(),
                                       "http://localhost:8086/write?db=metrics&precision=u",
                                       {kContentType}},
                      ConstructionCase{"uri_without_slash",
                                       opts(std::nullopt, std::nullopt, "write"),
                                       "http://h:8087/write?db=d&precision=u",
                                       {kContentType}},
                      ConstructionCase{"uri_with_slash",
                                       opts(std::nullopt, std::nullopt, "/api/v1/write"),
                                       "http://h:8087/api/v1/write?db=d&precision=u",
                                       {kContentType}},
                      ConstructionCase{"credentials",
                                       opts("u", "p"),
                                       "http://h:8087/write?db=d&precision=u",
                                       {kContentType, {"Authorization", "Token u:p"}}},
                      ConstructionCase{"empty_password",
                                       opts("u", ""),
                                       "http://h:8087/write?db=d&precision=u",
                                       {kContentType}},
                      ConstructionCase{"empty_username",
                                       opts("", "p"),
                                       "http://h:8087/write?db=d&precision=u",
                                       {kContentType}},
                      ConstructionCase{"password_only",
                                       opts(std::nullopt, "p"),
                                       "http://h:8087/write?db=d&precision=u",
                                       {kContentType}},
                      ConstructionCase{"username_only",
                                       opts("u", std::nullopt),
                                       "http://h:8087/write?db=d&precision=u",
                                       {kContentType}}),
    [](const ::testing::TestParamInfo<ConstructionCase>& p) { return p.param.label; });

// ---------------------------------------------------------------------------------
// Lines

struct LineCase {
  const char* label;
  // Null leaves the options' tags untouched, while "{}" sets an empty object; the cases expect the
  // same result from both.
  const char* constant_tags;  // JSON, or null
  const char* fields;
  const char* tags;
  // Empty when the measurement is dropped, which happens when no field is given or when no tag
  // with a value is left from the constant and own tags together.
  std::vector<std::string> queued;  // what the queue holds afterwards
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.label; }

class InfluxdbClientLines : public ::testing::TestWithParam<LineCase> {};

// Compares the whole queue, so a measurement that was split in two or queued twice fails as well.
// The fixed timestamp 42 makes the expected line exact.
TEST_P(InfluxdbClientLines, MeasurementBecomesOneLineOrNothing) {
  const LineCase& c = GetParam();
  InfluxdbClientOptions o;
  if (c.constant_tags != nullptr) o.tags = Value::parse(c.constant_tags);
  InfluxdbClient client(o);
  // The fields are passed before the tags, but in the finished line the tags come first:
  // cpu,host=a value=1 42.
  client.submit_measurement("cpu", Value::parse(c.fields), Value::parse(c.tags), 42);
  EXPECT_EQ(client.queued_metrics(), c.queued);
}

INSTANTIATE_TEST_SUITE_P(
    Measurements, InfluxdbClientLines,
    ::testing::Values(
        LineCase{"constant_then_own_tag",
                 R"({"dc": "x"})",
                 R"({"value": 1})",
                 R"({"host": "a b"})",
                 {R"(cpu,dc=x,host=a\ b value=1 42)"}},
        LineCase{"every_blank_escaped",
                 nullptr,
                 R"({"value": 1})",
                 R"({"path": " a  b "})",
                 {R"(cpu,path=\ a\ \ b\  value=1 42)"}},
        LineCase{"separators_in_tag_names_and_values_escaped",
                 nullptr,
                 R"({"v": 1})",
                 R"({"ob,j=x": "a,b=c d\\"})",
                 {R"(cpu,ob\,j\=x=a\,b\=c\ d/ v=1 42)"}},
        LineCase{"control_characters_become_escaped_blanks",
                 nullptr,
                 R"({"v": 1})",
                 R"({"o": "a\nb\tc\r"})",
                 {R"(cpu,o=a\ b\ c\  v=1 42)"}},
        LineCase{"empty_tag_value_left_out",
                 nullptr,
                 R"({"v": 1})",
                 R"({"host": "", "o": "x"})",
                 {"cpu,o=x v=1 42"}},
        LineCase{"only_empty_tags_count_as_none", nullptr, R"({"v": 1})", R"({"host": ""})", {}},
        LineCase{"fields_in_order_unquoted",
                 nullptr,
                 R"({"z": 1, "msg": "two words", "a": 0.5, "n": -3})",
                 R"({"h": "w"})",
                 {"cpu,h=w z=1,msg=two words,a=0.5,n=-3 42"}},
        LineCase{"tag_in_both_twice_constant_first",
                 R"({"host": "c", "dc": "x"})",
                 R"({"v": 1})",
                 R"({"host": "own", "rack": 7})",
                 {"cpu,host=c,dc=x,host=own,rack=7 v=1 42"}},
        LineCase{"constant_tags_alone_suffice",
                 R"({"dc": "x"})",
                 R"({"v": 1})",
                 "{}",
                 {"cpu,dc=x v=1 42"}},
        LineCase{"no_tag_at_all", nullptr, R"({"v": 1})", "{}", {}},
        LineCase{"empty_constant_tags_count_as_none", "{}", R"({"v": 1})", "{}", {}},
        LineCase{"no_field", R"({"dc": "x"})", "{}", R"({"host": "a"})", {}}),
    [](const ::testing::TestParamInfo<LineCase>& p) { return p.param.label; });

struct RawCase {
  const char* label;
  // Absent and empty text are both ignored, but text made of line ends alone is not: "\r\n" is
  // stripped to "" and that empty line is queued.
  std::optional<std::string> line;
  std::vector<std::string> queued;
};
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.label; }

class InfluxdbClientRawLines : public ::testing::TestWithParam<RawCase> {};

TEST_P(InfluxdbClientRawLines, TrailingLineEndsAreStripped) {
  const RawCase& c = GetParam();
  InfluxdbClient client(InfluxdbClientOptions{});
  // A line already in the queue shows that an ignored submission leaves earlier lines alone and
  // that a new one goes behind them.
  client.submit_raw_line("first");
  client.submit_raw_line(c.line);
  std::vector<std::string> expected = {"first"};
  expected.insert(expected.end(), c.queued.begin(), c.queued.end());
  EXPECT_EQ(client.queued_metrics(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Raw, InfluxdbClientRawLines,
    ::testing::Values(RawCase{"plain", "m,t=a v=1 1", {"m,t=a v=1 1"}},
                      RawCase{"mixed_line_ends", "m v=1\r\n\n\r\r\n", {"m v=1"}},
                      RawCase{"inner_line_ends_kept", "a\r\nb\n", {"a\r\nb"}},
                      RawCase{"line_ends_only", "\r\n", {""}}, RawCase{"empty_ignored", "", {}},
                      RawCase{"absent_ignored", std::nullopt, {}}),
    [](const ::testing::TestParamInfo<RawCase>& p) { return p.param.label; });

// The line's last word, the timestamp.
long long timestamp_of(const std::string& line) { return std::stoll(line.substr(line.rfind(' '))); }

TEST(InfluxdbClientTimestamps, DefaultIsNowInMicroseconds) {
  InfluxdbClient client(InfluxdbClientOptions{});
  // The two clock readings enclose the submission, so the default timestamp must lie between them,
  // ends included.
  const long long before = now_us();
  client.submit_measurement("m", Value::parse(R"({"v": 1})"), Value::parse(R"({"t": "a"})"));
  const long long after = now_us();
  // Separates the units: a second is 1,000,000 in microseconds, but would be about 1,000 in
  // milliseconds and 1,000,000,000 in nanoseconds, and both fall outside the bounds checked below.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  client.submit_measurement("m", Value::parse(R"({"v": 2})"), Value::parse(R"({"t": "a"})"));

  // An ASSERT, because the lines below index the queue and must not run when an entry is missing.
  ASSERT_EQ(client.queued_metrics().size(), 2u);
  const long long first = timestamp_of(client.queued_metrics()[0]);
  const long long second = timestamp_of(client.queued_metrics()[1]);
  EXPECT_GE(first, before);
  EXPECT_LE(first, after);
  // A second apart: about a million apart, with a generous bound for a slow machine.
  EXPECT_GE(second - first, 1'000'000);
  EXPECT_LT(second - first, 60'000'000);
}

TEST(InfluxdbClientNoServer, FlushOfAnEmptyQueueSendsNothing) {
  InfluxdbClientOptions o;
  o.hostname = "127.0.0.1";
  o.port = testing::free_port();  // nothing listens: any request would fail
  o.dbname = "d";
  InfluxdbClient client(o);
  EXPECT_NO_THROW(client.flush_measurements());
  // Dropped measurements leave the queue empty too.
  client.submit_measurement("m", Value::parse(R"({"v": 1})"));
  // The measurement above has a field but no tag, and the client has no constant tags, so nothing
  // was queued and there is still nothing to send.
  EXPECT_NO_THROW(client.flush_measurements());
}

// ---------------------------------------------------------------------------------
// Against influxd

class InfluxdbClientServerTest : public ::testing::Test {
 protected:
  // One influxd serves the whole suite, so tests share its state; SetUp clears what the previous
  // test left.
  static void SetUpTestSuite() { server_ = std::make_unique<InfluxdbServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    server_->start();  // a test may have left it stopped
    // Dropping a database that does not exist is answered with 200 too, so this holds for the
    // first test as well. Each test that needs d has to create it again.
    ASSERT_EQ(server_->query("DROP DATABASE d").status, 200);
  }

  // Read from the server for each client, and aimed at database d, the one SetUp drops. Without a
  // uri the client keeps its default write path.
  static InfluxdbClientOptions options(std::optional<std::string> uri = std::nullopt) {
    InfluxdbClientOptions o;
    o.hostname = server_->host();
    o.port = server_->port();
    o.dbname = "d";
    o.uri = std::move(uri);
    return o;
  }

  // The rows of one SELECT, as the server gives them ([] when there is none).
  static Value rows(const std::string& select) {
    // The status is checked with EXPECT because ASSERT returns without a value and so cannot be
    // used in a function that returns one.
    const InfluxdbServer::Reply reply = server_->query(select, "d");
    EXPECT_EQ(reply.status, 200) << reply.body;
    const Value body = Value::parse(reply.body);
    // One statement was sent, so its result is the first. The server leaves out "series" when no
    // row matches, which becomes an empty array here. Only the first series is read, so a select
    // with GROUP BY on a tag would lose the other groups.
    const Value& result = body.at("results").at(0);
    if (!result.contains("series")) return Value::array();
    return result.at("series").at(0).at("values");
  }
  // Counts points that have a field named v, so tests using it must write that field. A row is
  // [time, count], hence column 1; no row at all, as for an unknown measurement, reads as 0.
  static long long count(const std::string& measurement) {
    const Value r = rows("SELECT COUNT(v) FROM " + measurement);
    return r.empty() ? 0 : r.at(0).at(1).get<long long>();
  }

  static std::unique_ptr<InfluxdbServer> server_;
};

std::unique_ptr<InfluxdbServer> InfluxdbClientServerTest::server_;

TEST_F(InfluxdbClientServerTest, WrittenMeasurementsCanBeQueriedBack) {
  InfluxdbClientOptions o = options();
  o.tags = Value::parse(R"({"dc": "x"})");
  InfluxdbClient client(o);
  // Creates the database through the client under test, where the other tests ask the server
  // helper to do it.
  EXPECT_EQ(client.execute_query("CREATE DATABASE d").status, 200);

  client.submit_measurement("cpu", Value::parse(R"({"value": 1})"),
                            Value::parse(R"({"host": "a b"})"), 42);
  client.submit_measurement("cpu", Value::parse(R"({"value": 2.5})"),
                            Value::parse(R"({"host": "c"})"), 43);
  // A raw line goes out without the constant tags, so this point keeps its own dc=y while the two
  // measurements carry dc=x.
  client.submit_raw_line("cpu,dc=y,host=d value=3 44\r\n");
  client.flush_measurements();
  EXPECT_TRUE(client.queued_metrics().empty());

  // Timestamps are microseconds, and the escaped blank is part of the tag value.
  EXPECT_EQ(rows("SELECT value, host, dc FROM cpu").dump(),
            Value::parse(R"([["1970-01-01T00:00:00.000042Z", 1, "a b", "x"],
                             ["1970-01-01T00:00:00.000043Z", 2.5, "c", "x"],
                             ["1970-01-01T00:00:00.000044Z", 3, "d", "y"]])")
                .dump());

  // The client's own query carries blanks, quotes and "=" through its encoding.
  const HttpResponse answer = client.execute_query("SELECT value FROM cpu WHERE host = 'a b'");
  EXPECT_EQ(answer.status, 200);
  // Comparing the dumped text also fixes the kind of the number: 1 must not come back as 1.0 or
  // "1".
  EXPECT_EQ(Value::parse(answer.body).at("results").at(0).at("series").at(0).at("values").dump(),
            R"([["1970-01-01T00:00:00.000042Z",1]])");
}

// Tag text from rules and documents (object names with separators, line breaks,
// backslashes) is stored as one point, never split into other tags or lines, with the
// text it had but for what InfluxDB 1.x cannot carry.
TEST_F(InfluxdbClientServerTest, TagTextWithSeparatorsIsStoredAsItStands) {
  ASSERT_EQ(server_->query("CREATE DATABASE d").status, 200);
  InfluxdbClient client(options());
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"a,b=c d", "a,b=c d"}, {"two\nlines", "two lines"},     {"mid\\dle", "mid\\dle"},
      {"C:\\", "C:/"},        {"a\\,b\\ c\\=d", "a/,b/ c/=d"}, {"x=1 y=2", "x=1 y=2"},
  };
  // Rising timestamps make the server return the points in the order of the list, so the rows can
  // be compared as one array.
  long long t = 1;
  for (const auto& [object, stored] : objects) {
    Value tags = Value::object();
    // Assigned directly, so the text reaches the client without a round of JSON escaping.
    tags["object"] = object;
    client.submit_measurement("m", Value::parse(R"({"v": 1})"), tags, t++);
  }
  client.flush_measurements();
  Value expected = Value::array();
  t = 1;
  for (const auto& [object, stored] : objects) {
    // Five zeros and one digit make up the six microsecond digits, so the list may hold nine
    // objects at most.
    expected.push_back(
        Value::array({"1970-01-01T00:00:00.00000" + std::to_string(t++) + "Z", 1, stored}));
  }
  EXPECT_EQ(rows("SELECT v, \"object\" FROM m").dump(), expected.dump());
  // Six objects must give six points; a line break that got through would have changed the number.
  EXPECT_EQ(count("m"), 6);
}

// A batch with a line InfluxDB cannot read is refused with 400 and the lines it could
// read are stored: the error carries the status and the server's reason.
TEST_F(InfluxdbClientServerTest, RefusedBatchCarriesStatusAndReason) {
  ASSERT_EQ(server_->query("CREATE DATABASE d").status, 200);
  InfluxdbClient client(options());
  client.submit_raw_line("m,t=a v=1 1");
  // Has no value after the equals sign, so the server cannot parse it, while the line before it is
  // valid.
  client.submit_raw_line("m,t=a v=");
  try {
    client.flush_measurements();
    ADD_FAILURE() << "flush succeeded";
  } catch (const MetricsError& e) {
    EXPECT_STREQ(e.what(), "Failed to submit measurements! rc=400");
    EXPECT_EQ(e.status(), 400);
    EXPECT_NE(e.body().find("unable to parse"), std::string::npos) << e.body();
  }
  // Both lines stay queued although the first was stored. Sending that one again would do no harm,
  // since InfluxDB overwrites a point with the same measurement, tags and timestamp.
  EXPECT_EQ(client.queued_metrics().size(), 2u);
  EXPECT_EQ(count("m"), 1);
}

TEST_F(InfluxdbClientServerTest, FourHundredthLineFlushesFromWithinTheSubmission) {
  ASSERT_EQ(server_->query("CREATE DATABASE d").status, 200);
  InfluxdbClient client(options());
  // Queues 399 lines, one short of the limit. Each has its own timestamp, because points of one
  // series with equal timestamps would merge and the count would come out too low.
  for (int i = 1; i < 400; ++i) {
    client.submit_raw_line("m,t=a v=" + std::to_string(i) + " " + std::to_string(i));
  }
  EXPECT_EQ(client.queued_metrics().size(), 399u);
  EXPECT_EQ(count("m"), 0);

  // The last line comes from submit_measurement and the others from submit_raw_line, so the limit
  // is shown to count the queue whichever way it was filled.
  client.submit_measurement("m", Value::parse(R"({"v": 400})"), Value::parse(R"({"t": "a"})"), 400);
  EXPECT_TRUE(client.queued_metrics().empty());
  EXPECT_EQ(count("m"), 400);
}

TEST_F(InfluxdbClientServerTest, LinesSurviveAStoppedServerAndGoOutAfterItsReturn) {
  ASSERT_EQ(server_->query("CREATE DATABASE d").status, 200);
  InfluxdbClient client(options());
  client.submit_raw_line("m,t=a v=1 1");
  server_->stop();

  // No HTTP answer arrives, so the error is a TransportError and not the MetricsError that reports
  // a status.
  EXPECT_THROW(client.flush_measurements(), TransportError);
  EXPECT_EQ(client.queued_metrics(), std::vector<std::string>{"m,t=a v=1 1"});

  // A flush forced by the 400th line fails inside the submission, to the caller; the
  // next submission tries again.
  for (int i = 2; i < 400; ++i) client.submit_raw_line("m,t=a v=1 " + std::to_string(i));
  // The queue holds 399 lines here, the first one and 398 from the loop. This one is added as the
  // 400th before the flush fails, and it stays; the next makes 401, which is past the limit and so
  // tries to send again.
  EXPECT_THROW(client.submit_raw_line("m,t=a v=1 400"), TransportError);
  EXPECT_THROW(client.submit_raw_line("m,t=a v=1 401"), TransportError);
  EXPECT_EQ(client.queued_metrics().size(), 401u);

  // The database is not created again, so the final count also relies on influxd keeping it
  // through the stop.
  server_->start();
  // One flush sends the whole backlog, even though it is longer than the 400 lines that trigger a
  // flush.
  client.flush_measurements();
  EXPECT_TRUE(client.queued_metrics().empty());
  EXPECT_EQ(count("m"), 401);
}

// Success is the status 204 alone: a 200 fails the flush just as a 404 does.
TEST_F(InfluxdbClientServerTest, WriteAnsweredOtherThan204FailsAndKeepsTheLines) {
  ASSERT_EQ(server_->query("CREATE DATABASE d").status, 200);
  struct Case {
    const char* uri;
    const char* dbname;
    const char* message;
  };
  // /debug/vars answers a POST with 200; a write to a missing database gets 404.
  for (const Case& c : {Case{"debug/vars", "d", "Failed to submit measurements! rc=200"},
                        Case{"/write", "missing", "Failed to submit measurements! rc=404"}}) {
    SCOPED_TRACE(c.uri);
    InfluxdbClientOptions o = options(c.uri);
    // Replaces the d set by options(), so the second case writes to a database that was not
    // created.
    o.dbname = c.dbname;
    InfluxdbClient client(o);
    client.submit_raw_line("m,t=a v=1 1");
    try {
      client.flush_measurements();
      ADD_FAILURE() << "no error";
    } catch (const MetricsError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The line must still be queued after the error, unchanged and not doubled, so that a later
    // flush can send it.
    EXPECT_EQ(client.queued_metrics(), std::vector<std::string>{"m,t=a v=1 1"});
  }
  // Neither attempt may have left a point in d, including the one that was answered with 200.
  EXPECT_EQ(count("m"), 0);
}

TEST_F(InfluxdbClientServerTest, QueryAnsweredOtherThan200Fails) {
  InfluxdbClient client(options());
  try {
    // The misspelt keyword is refused by the parser, so the test needs no database and creates
    // none.
    client.execute_query("SELEC bad");
    ADD_FAILURE() << "no error";
  } catch (const MetricsError& e) {
    EXPECT_STREQ(e.what(), "Failed to query InfluxDB! rc=400");
  }
}

}  // namespace
}  // namespace rookwatchd
