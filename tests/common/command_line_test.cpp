// The parser of the daemon's and the commands' command lines: full and shortened long
// options, values in one word or two, and the errors, worded as the usual parsers word
// them.
#include "common/command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace rookwatchd {
namespace {

// What one parse gave: args is empty when the command line was refused, and err holds whatever was
// printed to the error stream.
struct Parsed {
  std::optional<ParsedArgs> args;
  std::string err;
};

// Runs the parser on a made-up command line whose fallback configuration path is default.conf. The
// words are taken by value because argv needs writable characters that live through the call.
Parsed parse(std::vector<std::string> words) {
  std::string program = "try";
  std::vector<char*> argv = {program.data()};
  for (std::string& w : words) argv.push_back(w.data());
  ArgsSpec spec;
  spec.program = "rookwatchd try";
  spec.usage = "rookwatchd try [--dry-run] [--debug] [--rule KEY]";
  spec.flags = {"--dry-run", "--debug"};
  spec.value_options = {"--rule"};
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* err = open_memstream(&buffer, &size);
  Parsed p;
  p.args = parse_args(static_cast<int>(argv.size()), argv.data(), spec, "default.conf", err);
  // The memory stream's buffer and size are settled only by a flush or close, so it is closed
  // before they are read; the buffer then belongs to the caller and is freed here.
  std::fclose(err);
  if (buffer != nullptr) {
    p.err.assign(buffer, size);
    std::free(buffer);
  }
  return p;
}

TEST(ParseArgs, TakesWholeAndShortenedOptionsInAnyOrder) {
  // --conf, --dry and --ru each begin just one option's name, so they stand for --config,
  // --dry-run and --rule. After the bare -- everything is positional, which is why --debug ends up
  // beside a and not among the flags.
  const Parsed p = parse({"a", "--conf=x.json", "--dry", "--ru", "k1", "--", "--debug"});
  ASSERT_TRUE(p.args) << p.err;
  EXPECT_EQ(p.args->config_path, "x.json");
  EXPECT_TRUE(p.args->config_given);
  EXPECT_EQ(p.args->flags, (std::set<std::string>{"--dry-run"}));
  EXPECT_EQ(p.args->values.at("--rule"), "k1");
  EXPECT_EQ(p.args->positional, (std::vector<std::string>{"a", "--debug"}));

  const Parsed defaults = parse({"--he"});
  ASSERT_TRUE(defaults.args);
  EXPECT_TRUE(defaults.args->help);
  EXPECT_EQ(defaults.args->config_path, "default.conf");
  EXPECT_FALSE(defaults.args->config_given);
}

// A value that reads as a negative number or offset ("-7d") is taken as the value.
TEST(ParseArgs, NegativeValuesInTheirOwnWord) {
  // The dash does not make -7d an option here, whereas -x on its own is refused in the test below.
  const Parsed p = parse({"--rule", "-7d", "--dry"});
  ASSERT_TRUE(p.args) << p.err;
  EXPECT_EQ(p.args->values.at("--rule"), "-7d");
  EXPECT_EQ(p.args->flags, (std::set<std::string>{"--dry-run"}));
}

// --d begins both flags and so is ambiguous, and the candidates are expected in alphabetical
// order, not in the order the spec lists them. In the last case --help is a known option, so it is
// not swallowed as the value of --config.
TEST(ParseArgs, RefusesWhatItCannotTakeNamingIt) {
  const struct {
    std::vector<std::string> words;
    const char* why;
  } cases[] = {
      {{"--d"}, "ambiguous option: --d could match --debug, --dry-run"},
      {{"--bogus"}, "unrecognized arguments: --bogus"},
      {{"-x"}, "unrecognized arguments: -x"},
      {{"--dry-run=yes"}, "unrecognized arguments: --dry-run=yes"},
      {{"--rule"}, "argument --rule: expected one argument"},
      {{"--config", "--help"}, "argument --config: expected one argument"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.words);
    EXPECT_FALSE(p.args) << c.why;
    // The whole output is compared: the usage line, then the program name and the reason, with
    // nothing before or after.
    EXPECT_EQ(p.err, std::string("usage: rookwatchd try [--dry-run] [--debug] [--rule KEY]\n"
                                 "rookwatchd try: error: ") +
                         c.why + "\n");
  }
}

}  // namespace
}  // namespace rookwatchd
