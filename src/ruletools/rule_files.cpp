/*
 * Finds rule and fixture files on disk, reads them whole and derives the store key a rule file
 * stands for. Both expand functions share one loop that replaces a folder by its listing, and both
 * listings go through files_in, differing only in the name test they hand down. No state is kept
 * between calls, so a file listed earlier may be gone when it is read.
 */
#include "ruletools/rule_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "common/errors.h"
#include "storedrules/stored_rule.h"

namespace rookwatchd::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFixtureSuffix = ".test.json";

// The regular files directly in `folder` whose name `wanted` accepts, sorted.
template <typename Wanted>
std::vector<std::string> files_in(const std::string& folder, Wanted wanted) {
  std::vector<std::string> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw Error(folder + ": " + ec.message());
  for (const fs::directory_entry& entry : it) {
    const fs::path& path = entry.path();
    if (!wanted(path)) continue;
    // An entry whose kind cannot be told, such as a dangling link, is passed over instead of
    // failing the whole listing.
    std::error_code kind_ec;
    if (!entry.is_regular_file(kind_ec)) continue;
    files.push_back(path.string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

template <typename InFolder>
std::vector<std::string> expand(const std::vector<std::string>& paths, InFolder in_folder) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::error_code ec;
    // A path that does not exist is no folder either, so it is kept as a file and its fault
    // surfaces when it is read.
    if (fs::is_directory(path, ec)) {
      const std::vector<std::string> inner = in_folder(path);
      files.insert(files.end(), inner.begin(), inner.end());
    } else {
      files.push_back(path);
    }
  }
  return files;
}

}  // namespace

bool is_fixture_file(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  // The length test keeps the subtraction from wrapping on names shorter than the suffix.
  return name.size() >= kFixtureSuffix.size() &&
         name.compare(name.size() - kFixtureSuffix.size(), kFixtureSuffix.size(), kFixtureSuffix) ==
             0;
}

std::vector<std::string> rule_files_in(const std::string& folder) {
  return files_in(folder, [](const fs::path& path) {
    // extension() looks at the last dot, so "disk.test.json" has ".json" too and must be left out
    // by name.
    return path.extension() == ".json" && !is_fixture_file(path.string());
  });
}

std::vector<std::string> expand_rule_paths(const std::vector<std::string>& paths) {
  return expand(paths, rule_files_in);
}

std::vector<std::string> expand_fixture_paths(const std::vector<std::string>& paths) {
  return expand(paths, [](const std::string& folder) {
    return files_in(folder, [](const fs::path& path) { return is_fixture_file(path.string()); });
  });
}

std::string read_rule_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets a fail flag on `text`, not on `in`, so it comes back as an empty string.
  if (in.bad()) throw Error(path + ": read failed");
  return text.str();
}

std::string rule_key_for_file(const std::string& path) {
  const fs::path p(path);
  const std::string name = p.extension() == ".json" ? p.stem().string() : p.filename().string();
  return std::string(kRuleKeyPrefix) + ":" + name;
}

}  // namespace rookwatchd::tools
