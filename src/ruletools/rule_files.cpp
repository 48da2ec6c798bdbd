#include "ruletools/rule_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/errors.h"
#include "storedrules/stored_rule.h"

namespace rookwatchd::tools {

namespace fs = std::filesystem;

std::vector<std::string> rule_files_in(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw Error(folder + ": " + ec.message());
  for (const fs::directory_entry& entry : it) {
    const fs::path& path = entry.path();
    if (path.extension() != ".json") continue;
    std::error_code kind_ec;
    if (!entry.is_regular_file(kind_ec)) continue;
    files.push_back(path.string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> expand_rule_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      const std::vector<std::string> inner = rule_files_in(path);
      files.insert(files.end(), inner.begin(), inner.end());
    } else {
      files.push_back(path);
    }
  }
  return files;
}

std::string read_rule_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw Error(path + ": read failed");
  return text.str();
}

std::string rule_key_for_file(const std::string& path) {
  const fs::path p(path);
  const std::string name = p.extension() == ".json" ? p.stem().string() : p.filename().string();
  return std::string(kRuleKeyPrefix) + ":" + name;
}

}  // namespace rookwatchd::tools
