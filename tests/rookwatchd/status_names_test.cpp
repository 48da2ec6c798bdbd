// The series names the documentation and the sample monitoring configuration give are
// the ones the daemon serves.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "daemon_harness.h"

namespace rookwatchd {
namespace {

// The names an operator copies from the sample alerting rules and from the status
// endpoint's document (docs/status-endpoint.md) must be series the daemon serves: a
// renamed metric would leave an alert that never fires.
TEST(DaemonMetrics, SampleRulesAndReadmeNameOnlySeriesTheDaemonServes) {
  // A daemon's Config registers the queue lengths; a result gives the results family
  // its first series.
  testing::LoggedConfig h;
  h.config.metrics.result(Value{{"rc", 0}});
  const std::string text = h.config.metrics.registry.render();
  const auto read = [](const std::string& path) {
    std::ifstream in(std::string(ROOKWATCHD_SOURCE_DIR) + "/" + path);
    EXPECT_TRUE(in) << path;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  };
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"packaging/prometheus-rules.yml", read("packaging/prometheus-rules.yml")},
      {"docs/status-endpoint.md", read("docs/status-endpoint.md")},
  };
  static const std::regex kName(R"(rookwatchd_[a-z_]+)");
  for (const auto& [path, content] : sources) {
    std::size_t names = 0;
    for (auto it = std::sregex_iterator(content.begin(), content.end(), kName);
         it != std::sregex_iterator(); ++it, ++names) {
      const std::string name = it->str();
      EXPECT_NE(text.find("# TYPE " + name + " "), std::string::npos)
          << path << " names " << name << ", which /metrics does not serve";
    }
    EXPECT_GE(names, 3u) << path;
  }
}

}  // namespace
}  // namespace rookwatchd
