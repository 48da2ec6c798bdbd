// The main of every test binary. A binary that needs programs from outside (a server it
// starts, a tool it calls) names them in RW_TEST_NEEDS as "program=package" pairs
// separated by ",". When one is missing, no test runs: each is reported skipped with the
// program and the Debian package that brings it, never passed and never failed in some
// confusing way halfway through starting a server.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "child_process.h"

#ifndef RW_TEST_NEEDS
#define RW_TEST_NEEDS ""
#endif

namespace {

// "" when everything needed is there, else why not.
std::string missing_programs() {
  std::stringstream needs(RW_TEST_NEEDS);
  std::string pair;
  std::string missing;
  while (std::getline(needs, pair, ',')) {
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string program = pair.substr(0, eq);
    const std::string package = eq == std::string::npos ? program : pair.substr(eq + 1);
    if (!rookwatchd::testing::find_on_path(program).empty()) continue;
    if (!missing.empty()) missing.append("; ");
    missing.append(program)
        .append(" is not installed (Debian package ")
        .append(package)
        .append(")");
  }
  return missing;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string missing = missing_programs();
  if (!missing.empty() && !GTEST_FLAG_GET(list_tests)) {
    // The line ctest takes for a skipped test, and a reader for the reason.
    std::printf("[  SKIPPED ] %s\n", missing.c_str());
    return 0;
  }
  return RUN_ALL_TESTS();
}
