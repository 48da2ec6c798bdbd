// The Alertmanager client against a stand-in that refuses, with status 400 and nothing
// taken, every POST holding an alert it cannot take: a refused batch is halved until the
// refused alerts stand alone, the others are delivered in their order, each refused one
// is dropped with a line quoting its answer, within a bounded number of POSTs.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"
#include "delivery/alertmanager.h"
#include "http_stub.h"
#include "log_capture.h"

namespace rookwatchd {
namespace {

using testing::HttpStub;

// Takes a POST whole or refuses it whole, naming the first alert it cannot take (one
// whose host starts with "bad"), as a strict Alertmanager or a validating proxy does.
// After `fail_after` POSTs (when set) it answers 503 until told otherwise.
class StrictAlertmanager {
 public:
  StrictAlertmanager() : stub_([this](const HttpStub::Request& r) { return answer(r); }) {}

  std::string url() const { return stub_.url(); }
  void fail_after(int posts) {
    const std::lock_guard lock(mutex_);
    fail_after_ = posts;
  }
  std::vector<std::string> taken() {
    const std::lock_guard lock(mutex_);
    return taken_;
  }
  int posts() {
    const std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  HttpStub::Reply answer(const HttpStub::Request& request) {
    const std::lock_guard lock(mutex_);
    ++posts_;
    if (fail_after_ >= 0 && posts_ > fail_after_) return {503, "\"unavailable\""};
    const Value alerts = Value::parse(request.body);
    for (const Value& a : alerts) {
      const std::string host = a["labels"]["host"].get<std::string>();
      if (host.rfind("bad", 0) == 0) return {400, "\"invalid label value for " + host + "\""};
    }
    for (const Value& a : alerts) taken_.push_back(a["labels"]["host"].get<std::string>());
    return {200, ""};
  }

  std::mutex mutex_;
  std::vector<std::string> taken_;
  int posts_ = 0;
  int fail_after_ = -1;
  HttpStub stub_;
};

// An alert named by its host; resolved ones end now, the others fire for a week.
Value alert(const std::string& host, bool resolved) {
  const auto now = std::chrono::system_clock::now();
  return {{"labels",
           {{"rule", "logquery:split"}, {"host", host}, {"object", "o"}, {"severity", "warning"}}},
          {"startsAt", rfc3339(now)},
          {"endsAt", rfc3339(resolved ? now : now + kAlertmanagerFiringHorizon)}};
}

std::string text_of(testing::CapturingSink& sink) {
  std::string out;
  for (const std::string& line : sink.lines()) out += line + "\n";
  return out;
}

struct Fixture {
  std::shared_ptr<testing::CapturingSink> sink = std::make_shared<testing::CapturingSink>();
  StrictAlertmanager am;
  AlertmanagerClient client{[this] {
    AlertmanagerOptions o;
    o.url = am.url();
    o.timeout = std::chrono::milliseconds(5000);
    o.spool_max = 10000;
    o.logger = make_logger(spdlog::level::debug, sink);
    return o;
  }()};
};

struct SplitCase {
  const char* label;
  std::size_t alerts;
  std::size_t per_list;          // alerts in each list given to add()
  std::vector<std::size_t> bad;  // positions of the alerts refused
  std::size_t posts_max;         // including the first, refused one
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.label; }

class AlertmanagerSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(AlertmanagerSplit, DeliversTheOthersInOrderAndDropsEachRefusedOneWithItsAnswer) {
  const SplitCase& c = GetParam();
  Fixture f;
  std::vector<std::string> good;
  Value list = Value::array();
  for (std::size_t i = 0; i < c.alerts; ++i) {
    const bool bad = std::find(c.bad.begin(), c.bad.end(), i) != c.bad.end();
    const std::string host = (bad ? "bad" : "h") + std::to_string(i);
    if (!bad) good.push_back(host);
    list.push_back(alert(host, i % 2 == 0));
    if (list.size() == c.per_list || i + 1 == c.alerts) {
      f.client.add(list);
      list = Value::array();
    }
  }
  f.client.run_due();
  EXPECT_EQ(f.am.taken(), good);
  EXPECT_EQ(f.client.waiting(), 0U);
  EXPECT_EQ(f.client.refused(), c.bad.size());
  EXPECT_LE(static_cast<std::size_t>(f.am.posts()), c.posts_max);
  EXPECT_EQ(f.client.posts(), static_cast<std::size_t>(f.am.posts()));
  for (const std::size_t i : c.bad) {
    const std::string host = "bad" + std::to_string(i);
    const std::string line = "Alertmanager " + f.am.url() +
                             "/api/v2/alerts refused the alert logquery:split host=" + host +
                             " object=o severity=warning" + (i % 2 == 0 ? " resolved" : "") +
                             ": status 400: \"invalid label value for " + host + "\"; dropped";
    EXPECT_EQ(f.sink->lines_with({"[ERROR]", line}).size(), 1U) << line << "\n" << text_of(*f.sink);
  }
  EXPECT_EQ(f.sink->lines_with({"refused the alert"}).size(), c.bad.size());
  EXPECT_TRUE(f.sink->lines_with({"not told apart"}).empty()) << text_of(*f.sink);
  if (c.alerts > 1) {
    EXPECT_EQ(f.sink
                  ->lines_with({"[INFO]", "refused " + std::to_string(c.alerts) +
                                              " alerts together: " + std::to_string(good.size()) +
                                              " delivered and " + std::to_string(c.bad.size()) +
                                              " refused in "})
                  .size(),
              1U)
        << text_of(*f.sink);
  }
}

// Halving costs at most two POSTs per level for each refused alert: 1 + 2k log2(n).
INSTANTIATE_TEST_SUITE_P(
    Table, AlertmanagerSplit,
    ::testing::Values(SplitCase{"one_alone", 1, 1, {0}, 1},
                      SplitCase{"one_among_ten", 10, 1, {3}, 1 + 2 * 4},
                      SplitCase{"last_of_ten", 10, 1, {9}, 1 + 2 * 4},
                      SplitCase{"three_among_500", 500, 1, {0, 250, 499}, 1 + 3 * 2 * 9},
                      SplitCase{"one_of_a_list_of_three", 90, 3, {46}, 1 + 2 * 7},
                      SplitCase{"neighbours", 64, 1, {31, 32}, 1 + 2 * 2 * 6},
                      SplitCase{"all_of_four", 4, 1, {0, 1, 2, 3}, 7}));

TEST(AlertmanagerSplit, PostsAreBoundedWhenEverythingIsRefused) {
  Fixture f;
  for (int i = 0; i < 500; ++i)
    f.client.add(Value::array({alert("bad" + std::to_string(i), true)}));
  f.client.run_due();
  EXPECT_EQ(f.am.posts(), static_cast<int>(1 + kAlertmanagerSplitPosts));
  EXPECT_EQ(f.client.waiting(), 0U);
  EXPECT_EQ(f.client.refused(), 500U);
  const std::size_t alone = f.sink->lines_with({"refused the alert"}).size();
  EXPECT_GT(alone, 0U);
  EXPECT_EQ(f.sink
                ->lines_with({"[ERROR]",
                              "refused 500 alerts together (status 400: \"invalid "
                              "label value for bad0\"): 0 delivered, " +
                                  std::to_string(alone) + " refused alone, " +
                                  std::to_string(500 - alone) +
                                  " not told apart within 64 posts and dropped"})
                .size(),
            1U)
      << text_of(*f.sink);
}

TEST(AlertmanagerSplit, AFailureMidwayKeepsWhatIsNotSettledForTheNextAttempt) {
  Fixture f;
  f.am.fail_after(3);  // refused whole, first half taken, second half's half: 503
  std::vector<std::string> hosts;
  for (int i = 0; i < 8; ++i) {
    hosts.push_back(i == 6 ? "bad6" : "h" + std::to_string(i));
    f.client.add(Value::array({alert(hosts.back(), false)}));
  }
  f.client.run_due();
  EXPECT_EQ(f.am.taken(), (std::vector<std::string>{"h0", "h1", "h2", "h3"}));
  EXPECT_EQ(f.client.waiting(), 4U);
  EXPECT_EQ(f.client.refused(), 0U);
  EXPECT_EQ(f.sink->lines_with({"[ERROR]", "failed: status 503"}).size(), 1U) << text_of(*f.sink);

  f.am.fail_after(-1);
  f.client.retry_now();
  f.client.run_due();
  EXPECT_EQ(f.am.taken(), (std::vector<std::string>{"h0", "h1", "h2", "h3", "h4", "h5", "h7"}));
  EXPECT_EQ(f.client.waiting(), 0U);
  EXPECT_EQ(f.client.refused(), 1U);
  EXPECT_EQ(f.sink->lines_with({"works again"}).size(), 1U);
}

}  // namespace
}  // namespace rookwatchd
