// The binary's first word: -h lists the commands after the daemon's own help, a word that
// is nearly a command is named as a slip, anything else is the daemon's to refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_run.h"

namespace rookwatchd::testing {
namespace {

TEST(CommandHelp, HelpListsEveryCommandAfterTheDaemonsOptions) {
  for (const char* flag : {"-h", "--help"}) {
    const ToolRun r = run_tool({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: rookwatchd [-h] [--config CONFIG]\n", 0), 0U) << r.out;
    for (const char* command : {"check-rules", "test-rule", "test-rules", "replay", "explain",
                                "load-rules", "check-config", "status", "rules", "--version"}) {
      EXPECT_NE(r.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
    }
  }
}

TEST(CommandHelp, ANearCommandIsNamedAndOtherWordsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {{"check-rule", "x"},
       "rookwatchd: error: unknown command 'check-rule' (did you mean check-rules?)\n"},
      {{"statsu"}, "rookwatchd: error: unknown command 'statsu' (did you mean status?)\n"},
      {{"explian", "x"}, "rookwatchd: error: unknown command 'explian' (did you mean explain?)\n"},
      {{"frobnicate"},
       "usage: rookwatchd [-h] [--config CONFIG]\nrookwatchd: error: unrecognized arguments: "
       "frobnicate\n"},
  };
  for (const Case& c : cases) {
    const ToolRun r = run_tool(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

}  // namespace
}  // namespace rookwatchd::testing
