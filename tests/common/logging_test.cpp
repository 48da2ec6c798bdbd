/*
 * Checks the text a logger from make_logger writes: line layout, level threshold, the cut of long
 * messages and whole lines under concurrent writes. The tests that look at output log through a
 * Capture, whose logger writes into a string stream, then split that stream into lines and match
 * them against a regular expression. Tables build a new Capture for each row, so a row sees only
 * its own lines. Reading the stream takes no lock, so lines() may run only when no thread is still
 * logging.
 */
#include "common/logging.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace rookwatchd {
namespace {

using spdlog::level::level_enum;

// Captures every line the logger writes.
struct Capture {
  // Declared before the logger because the sink keeps a reference to this stream: it has to exist
  // when the constructor builds the sink, and it is destroyed after the logger.
  std::ostringstream out;
  Logger logger;

  // The _mt sink takes a mutex around each message, which lets the threads of the concurrency test
  // share one Capture.
  explicit Capture(level_enum threshold)
      : logger(make_logger(threshold, std::make_shared<spdlog::sinks::ostream_sink_mt>(out))) {}

  // Works on a copy of the stream's text, so calling it consumes nothing. An empty stream gives no
  // lines, and a last line without a newline would still be returned.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
};

// Group 1 is the time stamp, 2 the level name and 3 the message; the tests pick them by number, so
// a new group must not shift these.
const std::regex kLine(
    R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}) \[(DEBUG|INFO|WARNING|ERROR)\] rookwatchd - (.*)$)");

// The same up to the message: std::regex recurses once per character a repetition takes,
// so a line of kilobytes is matched up to its message only.
const std::regex kLineStart(
    R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[(DEBUG|INFO|WARNING|ERROR)\] rookwatchd - )");

// Local wall-clock time in the log's own format, for bracketing a line's time stamp.
std::string local_stamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  // Taken from the same time point as the seconds, so both parts belong to one instant:
  // 1718000000123 ms since the epoch leaves 123.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char full[48];
  // Zero padding keeps the stamp at a fixed width (7 ms becomes ",007"), without which comparing
  // stamps as text would not follow time.
  std::snprintf(full, sizeof full, "%s,%03lld", buf, static_cast<long long>(ms));
  return full;
}

// Messages up to kLogMessageMax bytes are written whole; longer ones are cut at a
// character boundary and say how long they were.
TEST(LoggingTest, LongMessagesAreCutAndSaySo) {
  const std::string euro = "\u20ac";  // three bytes
  struct Case {
    std::string message;
    std::string written;
  };
  // Exactly at the limit: the longest message that must come out with no ellipsis or byte count.
  const std::string exact(kLogMessageMax, 'a');
  const std::string ascii(20000, 'b');
  // A three-byte character straddles the cut: it goes whole.
  const std::string straddling = std::string(kLogMessageMax - 1, 'c') + euro + "tail";
  // In the straddling row only the first of the euro sign's three bytes would fit, so the kept
  // text ends one byte below the limit. The count reported is that of the original message: (limit
  // - 1) + 3 + 4, or limit + 6 bytes.
  const std::vector<Case> cases = {
      {exact, exact},
      {ascii, std::string(kLogMessageMax, 'b') + "\u2026 (20000 bytes)"},
      {straddling, std::string(kLogMessageMax - 1, 'c') + "\u2026 (" +
                       std::to_string(straddling.size()) + " bytes)"},
  };
  for (const Case& c : cases) {
    Capture capture(level_enum::debug);
    capture.logger->warn("{}", c.message);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    // The match refers into lines[0], so lines must outlive m. The assertion stops the test before
    // suffix() is read from a failed match.
    ASSERT_TRUE(std::regex_search(lines[0], m, kLineStart)) << lines[0].substr(0, 80);
    EXPECT_EQ(m.suffix().str(), c.written) << c.message.size();
  }
}

TEST(LoggingTest, LineLayoutForEveryLevel) {
  struct Case {
    level_enum level;
    const char* name;
  };
  const Case cases[] = {{level_enum::debug, "DEBUG"},
                        {level_enum::info, "INFO"},
                        {level_enum::warn, "WARNING"},
                        {level_enum::err, "ERROR"}};
  for (const auto& c : cases) {
    // The lowest threshold in the table, so that none of the four levels is filtered out.
    Capture cap(level_enum::debug);
    const auto before = std::chrono::system_clock::now();
    // The message itself holds brackets and " - ", the layout's own separators, to show that they
    // stay in the message group.
    cap.logger->log(c.level, "rule logquery:a: {} [x] - y", 42);
    const auto after = std::chrono::system_clock::now();

    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
    EXPECT_EQ(m[2].str(), c.name);
    EXPECT_EQ(m[3].str(), "rule logquery:a: 42 [x] - y");
    // Local time, milliseconds included: the stamp lies between the clock readings.
    EXPECT_LE(local_stamp(before), m[1].str());
    // Comparing as text works because the fields run from year to millisecond at fixed width.
    // Equality is allowed since all three readings can fall in the same millisecond.
    EXPECT_LE(m[1].str(), local_stamp(after));
  }
}

TEST(LoggingTest, LoggerIsNamedRookwatchd) {
  Capture cap(level_enum::info);
  EXPECT_EQ(cap.logger->name(), "rookwatchd");
}

TEST(LoggingTest, ThresholdDropsLowerLevels) {
  struct Case {
    level_enum threshold;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {level_enum::debug, {"DEBUG", "INFO", "WARNING", "ERROR"}},
      {level_enum::info, {"INFO", "WARNING", "ERROR"}},
      {level_enum::warn, {"WARNING", "ERROR"}},
      {level_enum::err, {"ERROR"}},
  };
  for (const auto& c : cases) {
    // One message per level, from lowest to highest, so the collected names check both the filter
    // and the order. With a warn threshold, "d" and "i" vanish and WARNING, ERROR remain.
    Capture cap(c.threshold);
    cap.logger->debug("d");
    cap.logger->info("i");
    cap.logger->warn("w");
    cap.logger->error("e");
    std::vector<std::string> shown;
    for (const auto& line : cap.lines()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
      shown.push_back(m[2].str());
    }
    EXPECT_EQ(shown, c.shown) << "threshold " << static_cast<int>(c.threshold);
  }
}

TEST(LoggingTest, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  Capture cap(level_enum::info);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable is captured by value because it changes while the thread runs; cap is
    // shared by reference and outlives the joins.
    threads.emplace_back([&cap, t] {
      // Long messages make a torn write likely if lines were written in pieces.
      const std::string padding(static_cast<std::size_t>(100 + t * 150),
                                static_cast<char>('a' + t));
      // Padding runs from 100 bytes for thread 0 to 1150 for thread 7. The longest message, "t7
      // n199 " plus padding, is 1158 bytes and must stay within kLogMessageMax, or the cut would
      // break the match below.
      for (int i = 0; i < kPerThread; ++i) cap.logger->info("t{} n{} {}", t, i, padding);
    });
  }
  // Joining first is required: the sink's mutex guards writes, not the stream read in lines().
  for (auto& th : threads) th.join();

  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // One digit for the thread and the letters a to h fit eight threads; raising kThreads needs a
  // look at both.
  const std::regex message(R"(t(\d) n(\d+) ([a-h]+))");
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    const std::string text = m[3].str();
    std::smatch mm;
    ASSERT_TRUE(std::regex_match(text, mm, message)) << text;
    const int t = std::stoi(mm[1].str());
    const std::string padding = mm[3].str();
    // The padding is rebuilt from the thread number in the same line, so text mixed in from
    // another thread shows as a wrong letter or length.
    EXPECT_EQ(padding,
              std::string(static_cast<std::size_t>(100 + t * 150), static_cast<char>('a' + t)));
    EXPECT_TRUE(seen.emplace(t, std::stoi(mm[2].str())).second) << "duplicate: " << text;
  }
  // With 1600 lines and 1600 distinct pairs, no message was lost or written twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace rookwatchd
