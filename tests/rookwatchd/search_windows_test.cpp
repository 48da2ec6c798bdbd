// Each rule's last successful window, and the window of its first run to succeed after
// failed ones.
#include "runtime/search_windows.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "log_capture.h"

namespace rookwatchd {
namespace {

using std::chrono::seconds;

// 2026-12-15T10:00:00Z
TimePoint at(long long offset_seconds) {
  return std::chrono::system_clock::from_time_t(1797328800) + seconds(offset_seconds);
}

class SearchWindowsTest : public ::testing::Test {
 protected:
  // The window text of a run at `now` (offset from 10:00:00).
  std::string window_at(const std::string& key, long long now) {
    const SearchWindow w = windows_.window(key, rule_, at(now));
    return window_time_text(w.from) + ".." + window_time_text(w.to);
  }
  void succeeded(const std::string& key, long long now) {
    windows_.ended(key, windows_.window(key, rule_, at(now)), logger_);
  }
  std::vector<std::string> catch_up_lines() { return sink_->lines_with({"catches up"}); }

  Value rule_ = Value::parse(R"({"searchtime": "-1m", "searchdelay": "-10s", "catch_up": "-1h"})");
  SearchWindows windows_;
  std::shared_ptr<testing::CapturingSink> sink_ = std::make_shared<testing::CapturingSink>();
  Logger logger_ = make_logger(spdlog::level::info, sink_);
};

TEST_F(SearchWindowsTest, FirstSuccessAfterFailuresStartsWhereTheLastOneEnded) {
  succeeded("logquery:a", 0);  // 09:58:50..09:59:50
  EXPECT_EQ(window_at("logquery:a", 60), "2026-12-15T09:59:50Z..2026-12-15T10:00:50Z");
  windows_.ended("logquery:a", std::nullopt, logger_);
  windows_.ended("logquery:a", std::nullopt, logger_);
  windows_.ended("logquery:a", std::nullopt, logger_);
  EXPECT_EQ(window_at("logquery:a", 240), "2026-12-15T09:59:50Z..2026-12-15T10:03:50Z");
  // Attempts at the wide window that fail log nothing; the one that succeeds, once.
  windows_.ended("logquery:a", std::nullopt, logger_);
  EXPECT_TRUE(catch_up_lines().empty());
  succeeded("logquery:a", 300);
  const auto lines = catch_up_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[INFO]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Rule logquery:a catches up: window from 2026-12-15T09:59:50Z to "
                          "2026-12-15T10:04:50Z after 4 failed run(s)"),
            std::string::npos)
      << lines[0];
  // Another rule's runs are its own.
  EXPECT_EQ(window_at("logquery:b", 240), "2026-12-15T10:02:50Z..2026-12-15T10:03:50Z");

  // Once it succeeded, the next window is the ordinary one again.
  EXPECT_EQ(window_at("logquery:a", 360), "2026-12-15T10:04:50Z..2026-12-15T10:05:50Z");
  succeeded("logquery:a", 360);
  EXPECT_EQ(catch_up_lines().size(), 1u);
}

TEST_F(SearchWindowsTest, OrdinaryWindowWithoutAKnownLastEnd) {
  // Failures before any success here (after a restart): nothing to resume from.
  windows_.ended("logquery:a", std::nullopt, logger_);
  EXPECT_EQ(window_at("logquery:a", 600), "2026-12-15T10:08:50Z..2026-12-15T10:09:50Z");
  // A rule forgotten (its lease went elsewhere) starts afresh.
  succeeded("logquery:b", 0);
  windows_.ended("logquery:b", std::nullopt, logger_);
  windows_.forget("logquery:b");
  windows_.ended("logquery:b", std::nullopt, logger_);
  EXPECT_EQ(window_at("logquery:b", 600), "2026-12-15T10:08:50Z..2026-12-15T10:09:50Z");
  EXPECT_TRUE(catch_up_lines().empty());
}

TEST_F(SearchWindowsTest, BadRuleFailsTheWindow) {
  succeeded("logquery:a", 0);
  windows_.ended("logquery:a", std::nullopt, logger_);
  rule_["catch_up"] = "1h";
  EXPECT_THROW(window_at("logquery:a", 60), RequestError);
}

}  // namespace
}  // namespace rookwatchd
