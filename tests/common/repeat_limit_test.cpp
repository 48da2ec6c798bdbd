/*
 * Repeats a few kinds of message over and over and checks that the first ones are shown in full
 * while the rest end up as a count in one closing line per kind. note() both counts an occurrence
 * and answers whether to show it, take_summaries() hands out what went unshown since the last
 * call, and reset() drops the counts. RepeatRun adds a time bound and an end to this, with due()
 * giving the summaries when either has come. The last test covers the digit grouping that those
 * lines show.
 */
#include "common/repeat_limit.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "common/logging.h"

namespace rookwatchd {
namespace {

// The first text closes a count of one, the second any larger count: with a budget of 10, 11 notes
// end in "1 more key ... is not JSON" and 49,700 in "49,690 more keys ... are not JSON".
constexpr RepeatKind kNotJson{spdlog::level::warn, "key under the rule prefix is not JSON",
                              "keys under the rule prefix are not JSON"};
constexpr RepeatKind kDropped{spdlog::level::err, "alert dropped", "alerts dropped"};

// Which of `occurrences` notes are shown, as their 1-based numbers.
std::vector<std::size_t> shown_of(RepeatLimit& limit, const RepeatKind& kind,
                                  std::size_t occurrences) {
  std::vector<std::size_t> shown;
  // Goes on noting after the budget is spent, so that the limit has counted all `occurrences` when
  // the caller asks for its count or summaries.
  for (std::size_t i = 1; i <= occurrences; ++i) {
    if (limit.note(kind)) shown.push_back(i);
  }
  return shown;
}

// What shown_of() must return when exactly the first n notes were shown; for 0 it is empty.
std::vector<std::size_t> one_to(std::size_t n) {
  std::vector<std::size_t> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

// In each case `logged` is the smaller of `occurrences` and the budget, with a budget of 0 taken
// as 1. A non-empty `summary` goes with `occurrences` above `logged`.
struct LimitCase {
  const char* name;
  std::size_t shown;        // the limit's budget
  std::size_t occurrences;  // notes of kNotJson
  std::size_t logged;       // how many of them are shown in full (the first ones)
  const char* summary;      // the closing line; "" for none
};
// gtest finds this by argument-dependent lookup and prints the case's name; without it a failure
// would show the struct's raw bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class RepeatLimitTable : public ::testing::TestWithParam<LimitCase> {};

TEST_P(RepeatLimitTable, ShowsTheFirstAndCountsTheRest) {
  const LimitCase& c = GetParam();
  RepeatLimit limit(c.shown);
  EXPECT_EQ(shown_of(limit, kNotJson, c.occurrences), one_to(c.logged));
  // The count takes in shown and unshown notes alike, and has to be read before anything resets
  // the limit.
  EXPECT_EQ(limit.count(kNotJson), c.occurrences);
  const std::vector<RepeatSummary> summaries = limit.take_summaries();
  if (*c.summary == '\0') {
    EXPECT_TRUE(summaries.empty());
    return;
  }
  // Fatal on purpose: the checks below index summaries[0], which does not exist in an empty list.
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].line, c.summary);
  EXPECT_EQ(summaries[0].level, spdlog::level::warn);
  // `more` is the part left unshown and `total` the whole count: 11 notes with 10 shown give 1 and
  // 11.
  EXPECT_EQ(summaries[0].more, c.occurrences - c.logged);
  EXPECT_EQ(summaries[0].total, c.occurrences);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatLimitTable,
    ::testing::Values(LimitCase{"None", 10, 0, 0, ""}, LimitCase{"One", 10, 1, 1, ""},
                      LimitCase{"Ten", 10, 10, 10, ""},
                      LimitCase{"EleventhIsCounted", 10, 11, 10,
                                "... and 1 more key under the rule prefix is not JSON"},
                      LimitCase{"Thousands", 10, 49'700, 10,
                                "... and 49,690 more keys under the rule prefix are not JSON"},
                      LimitCase{"Millions", 10, 1'234'577, 10,
                                "... and 1,234,567 more keys under the rule prefix are not JSON"},
                      // A budget of none still shows the first: every kind is seen at least once.
                      LimitCase{"ZeroBudgetShowsTheFirst", 0, 3, 1,
                                "... and 2 more keys under the rule prefix are not JSON"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// With a budget of 2, kDropped is noted four times around five notes of kNotJson. Each kind shows
// its own first two, leaving 2 and 3 unshown, and kDropped's summary comes first because its first
// note did.
TEST(RepeatLimit, KindsCountOnTheirOwnAndSummariesComeInOrderOfFirstOccurrence) {
  RepeatLimit limit(2);
  EXPECT_TRUE(limit.note(kDropped));
  for (int i = 0; i < 5; ++i) limit.note(kNotJson);
  EXPECT_TRUE(limit.note(kDropped)) << "another kind's occurrences leave its budget alone";
  EXPECT_FALSE(limit.note(kDropped));
  // The same kind from another object with the same texts is the same kind.
  const RepeatKind same{spdlog::level::err, "alert dropped", "alerts dropped"};
  // Counts as the fourth kDropped, so kinds are matched by their content and not by the address of
  // the object.
  EXPECT_FALSE(limit.note(same));
  EXPECT_EQ(limit.count(kDropped), 4u);
  EXPECT_EQ(limit.unlogged(kNotJson), 3u);

  const std::vector<RepeatSummary> summaries = limit.take_summaries();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].line, "... and 2 more alerts dropped");
  EXPECT_EQ(summaries[0].level, spdlog::level::err);
  EXPECT_EQ(summaries[1].line, "... and 3 more keys under the rule prefix are not JSON");
}

// A long run is summed up more than once: each summary has what came since the last,
// and nothing is shown in full again until reset().
TEST(RepeatLimit, SummaryCountsWhatCameSinceTheLastAndResetStartsAfresh) {
  // The default budget is 10, as the last check here shows: 12 notes after the reset have numbers
  // 1 to 10 shown.
  RepeatLimit limit;
  shown_of(limit, kDropped, 25);
  EXPECT_TRUE(limit.has_unlogged());
  ASSERT_EQ(limit.take_summaries().size(), 1u);
  EXPECT_FALSE(limit.has_unlogged());
  EXPECT_TRUE(limit.take_summaries().empty()) << "nothing new since the last summary";

  // Taking the summaries clears only what is still to be reported. The budget stays spent, so none
  // of these 7 is shown, and `total` goes on from 25 to 32.
  EXPECT_TRUE(shown_of(limit, kDropped, 7).empty());
  const std::vector<RepeatSummary> again = limit.take_summaries();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].line, "... and 7 more alerts dropped");
  EXPECT_EQ(again[0].total, 32u);

  limit.reset();
  EXPECT_EQ(limit.count(kDropped), 0u);
  EXPECT_EQ(shown_of(limit, kDropped, 12), one_to(10)) << "a new pass shows the first again";
}

TEST(RepeatLimit, LogSummariesWritesEachAtItsKindsLevel) {
  std::ostringstream out;
  // The sink holds a reference to `out`, which therefore is declared first and outlives the
  // logger. The debug level lets both the warning and the error line through.
  const Logger logger =
      make_logger(spdlog::level::debug, std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  RepeatLimit limit(1);
  shown_of(limit, kNotJson, 3);
  shown_of(limit, kDropped, 2);
  limit.log_summaries(*logger);
  const std::string text = out.str();
  EXPECT_NE(text.find("[WARNING] rookwatchd - ... and 2 more keys under the rule prefix are "
                      "not JSON\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR] rookwatchd - ... and 1 more alert dropped\n"), std::string::npos)
      << text;
  // Writing the summaries to the log uses them up just as take_summaries() does.
  EXPECT_FALSE(limit.has_unlogged());
}

// A run without passes: its counts wait for the time bound or the run's end, and the
// end starts the next run afresh.
TEST(RepeatRun, CountsAreDueAtTheTimeBoundAndAtTheEnd) {
  // An hour is far longer than the test runs, so due(false) can't come due by time, and only
  // due(true), the run's end, gives the 3 notes past the budget of 2.
  RepeatRun hourly(std::chrono::hours(1), 2);
  EXPECT_EQ(hourly.count(), 0u);
  for (int i = 0; i < 5; ++i) hourly.note(kDropped);
  EXPECT_EQ(hourly.count(), 5u);
  EXPECT_TRUE(hourly.due(false).empty()) << "an hour has not passed";
  std::vector<RepeatSummary> end = hourly.due(true);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].line, "... and 3 more alerts dropped");
  EXPECT_EQ(hourly.count(), 0u);
  EXPECT_TRUE(hourly.note(kDropped)) << "a new run shows its first again";

  // A bound of zero has always passed, so due(false) reports at once whatever is unshown, yet
  // keeps the count and the spent budget.
  RepeatRun always(std::chrono::milliseconds(0), 1);
  for (int i = 0; i < 4; ++i) always.note(kDropped);
  ASSERT_EQ(always.due(false).size(), 1u);
  EXPECT_TRUE(always.due(false).empty()) << "nothing new since";
  EXPECT_EQ(always.count(), 4u) << "the run goes on";
  EXPECT_FALSE(always.note(kDropped));
  // Only the fifth note, made after the last summary, is left to report; the end after that has
  // nothing.
  EXPECT_TRUE(always.due(true).size() == 1u);
  EXPECT_TRUE(always.due(true).empty());
}

TEST(CountText, GroupsThousands) {
  // 999 and 1000 lie on either side of the first comma, 100000 has a full leading group, and the
  // last is the largest 64-bit value, with six commas.
  const std::vector<std::pair<std::size_t, const char*>> cases = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {49690, "49,690"},
      {100000, "100,000"},
      {1234567, "1,234,567"},
      {18446744073709551615ULL, "18,446,744,073,709,551,615"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(count_text(n), text) << n;
}

}  // namespace
}  // namespace rookwatchd
