// Rule files: one rule definition per "<name>.json" file, stored by load-rules under the
// check store key "logquery:<name>". Pure helpers; failures throw Error naming the path.
#pragma once

#include <string>
#include <vector>

namespace rookwatchd::tools {

// Every regular "*.json" file directly in `folder` (not below it), sorted by name,
// leaving out the fixture tests ("*.test.json") that may sit beside the rules.
// Throws Error "<folder>: <reason>" when the folder cannot be listed.
std::vector<std::string> rule_files_in(const std::string& folder);

// The files a list of PATHs names: a folder gives rule_files_in(folder), anything else
// is taken as a file, in the order given.
std::vector<std::string> expand_rule_paths(const std::vector<std::string>& paths);

// Whether the file name ends in ".test.json": a fixture test of test-rules, no rule.
bool is_fixture_file(const std::string& path);

// As expand_rule_paths, for test-rules: a folder gives its regular "*.test.json" files,
// sorted by name.
std::vector<std::string> expand_fixture_paths(const std::vector<std::string>& paths);

// The whole file; throws Error "<path>: <reason>" when it cannot be read.
std::string read_rule_file(const std::string& path);

// "logquery:<file name without .json>" for ".../<name>.json" (any other file name: the
// whole file name).
std::string rule_key_for_file(const std::string& path);

}  // namespace rookwatchd::tools
