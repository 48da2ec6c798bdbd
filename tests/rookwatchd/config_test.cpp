/*
 * Covers the path from the command line to usable settings. parse_command_line gives the file
 * name, read_config_file the JSON document, apply_env_overrides changes members from variables,
 * read_password_files replaces file names by passwords, and validate_config refuses what cannot be
 * used. The later tests take log threshold, worker count, store options and scriptlet settings
 * from such a document. Failures are expected as StartupError, with messages that name the member,
 * variable or file at fault and do not reveal passwords. The tests use small tables and start each
 * case from a fresh document, with a map in place of the real environment.
 */
#include "rookwatchd/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/serializer.h"
#include "temp_dir.h"

namespace rookwatchd {
namespace {

// ---------------------------------------------------------------------------------
// Command line

std::string read_all(std::FILE* f) {
  // The stream was just written to. It must be flushed and repositioned before it may be read, and
  // the rewind also brings back the text from its beginning.
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  // A count of zero ends the loop at the end of the file and on a read error alike. Appending by
  // count keeps zero bytes, should the parser write some.
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// Holds the outcome together with what was printed on each stream, so a test can check that text
// went to the right one and that the other stayed empty.
struct ParsedCommandLine {
  CommandLineOutcome outcome;
  std::string out;
  std::string err;
};

// Test names show the words of a case, joined by ",".
std::string joined(const std::vector<std::string>& args) {
  // Without this the default case would have an empty name in the test output.
  if (args.empty()) return "no_arguments";
  std::string text;
  for (const std::string& a : args) text += (text.empty() ? "" : ",") + a;
  return text;
}

ParsedCommandLine parse(const std::vector<std::string>& args) {
  // The first word stands for the program name, as in main. The arguments under test start at
  // index 1.
  std::vector<std::string> words = {"rookwatchd"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so words must be complete before this loop and
  // must not grow afterwards. They are non-const because argv is.
  for (std::string& w : words) argv.push_back(w.data());
  // argv ends with a null pointer, as main guarantees. It is not counted in argc, which is taken
  // from words and not from argv.
  argv.push_back(nullptr);
  // Temporary files stand in for stdout and stderr. They have no name to clean up and vanish when
  // closed.
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so cannot be used in
  // a function that returns one.
  EXPECT_NE(out, nullptr);
  EXPECT_NE(err, nullptr);
  ParsedCommandLine parsed;
  parsed.outcome = parse_command_line(static_cast<int>(words.size()), argv.data(), out, err);
  parsed.out = read_all(out);
  parsed.err = read_all(err);
  std::fclose(out);
  std::fclose(err);
  return parsed;
}

// An empty args list stands for a start without arguments, for which config_path holds the default
// name.
struct AcceptedCase {
  std::vector<std::string> args;
  std::string config_path;
};
void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << joined(c.args); }

class CommandLineAccepted : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(CommandLineAccepted, GivesTheConfigPath) {
  const ParsedCommandLine p = parse(GetParam().args);
  // Stops the test here when there is no command line, since the next line dereferences the
  // optional. The parser's own error text explains the failure.
  ASSERT_TRUE(p.outcome.command_line.has_value()) << p.err;
  EXPECT_EQ(p.outcome.command_line->config_path, GetParam().config_path);
  // An accepted command line prints nothing on either stream.
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "");
}

// Besides the plain forms, the rows fix three rules: a long option may be shortened as far as
// "--c", the last of several values wins whatever its spelling, and a value may contain blanks.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineAccepted,
    ::testing::Values(AcceptedCase{{}, "rookwatchd.conf"},
                      AcceptedCase{{"--config", "x.conf"}, "x.conf"},
                      AcceptedCase{{"--config=y.conf"}, "y.conf"},
                      AcceptedCase{{"--conf", "p.conf"}, "p.conf"},
                      AcceptedCase{{"--c=q.conf"}, "q.conf"},
                      AcceptedCase{{"--config", "a.conf", "--config", "b.conf"}, "b.conf"},
                      AcceptedCase{{"--config=a.conf", "--conf", "c.conf"}, "c.conf"},
                      AcceptedCase{{"--config", "/etc/with space.conf"}, "/etc/with space.conf"},
                      // Given with "=", a value may begin with "-".
                      AcceptedCase{{"--config=-x.conf"}, "-x.conf"},
                      AcceptedCase{{"--config=--help"}, "--help"}));

// The parser keeps global state (optind); parsing twice in a row must not carry any
// of it over.
TEST(CommandLine, ParsesTheSameWayTwice) {
  // The second round is the real test: an index left at the end by the first would make the parser
  // skip the arguments and return the default name.
  for (int i = 0; i < 2; ++i) {
    const ParsedCommandLine p = parse({"--config", "again.conf"});
    ASSERT_TRUE(p.outcome.command_line.has_value()) << "round " << i << ": " << p.err;
    EXPECT_EQ(p.outcome.command_line->config_path, "again.conf");
  }
}

class CommandLineHelp : public ::testing::TestWithParam<std::string> {};

// Help is a successful end. No command line is returned, so the caller has nothing to run with,
// but the status is 0 and the text goes to the normal output.
TEST_P(CommandLineHelp, PrintsHelpOnOutAndEndsWithZero) {
  const ParsedCommandLine p = parse({GetParam()});
  EXPECT_FALSE(p.outcome.command_line.has_value());
  EXPECT_EQ(p.outcome.exit_status, 0);
  EXPECT_EQ(p.err, "");
  // The pieces are searched for one by one, so the layout and line breaks between them may change
  // without breaking the test.
  EXPECT_NE(p.out.find("usage:"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("Corvane service monitoring daemon."), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("--config"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("(Optional)Configuration file to use (default=rookwatchd.conf)."),
            std::string::npos)
      << p.out;
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineHelp, ::testing::Values("-h", "--help"));

struct RejectedCase {
  std::vector<std::string> args;
  // For an unknown or surplus word this is the word itself, so that the user can see which one was
  // refused.
  std::string mentions;  // part of the error message
};
void PrintTo(const RejectedCase& c, std::ostream* os) { *os << joined(c.args); }

class CommandLineRejected : public ::testing::TestWithParam<RejectedCase> {};

// Usage errors end with status 2 and write to the error stream alone. The usage line and the error
// are both expected there.
TEST_P(CommandLineRejected, PrintsUsageAndErrorAndEndsWithTwo) {
  const ParsedCommandLine p = parse(GetParam().args);
  EXPECT_FALSE(p.outcome.command_line.has_value());
  EXPECT_EQ(p.outcome.exit_status, 2);
  EXPECT_EQ(p.out, "");
  EXPECT_NE(p.err.find("usage:"), std::string::npos) << p.err;
  EXPECT_NE(p.err.find("error:"), std::string::npos) << p.err;
  EXPECT_NE(p.err.find(GetParam().mentions), std::string::npos) << p.err;
}

// A separate word after the option is refused as a value when it begins with "-", while the same
// text joined with "=" is accepted in the table above. A shortened option is reported under its
// full name, and "--help" takes no value.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineRejected,
    ::testing::Values(
        RejectedCase{{"--bogus"}, "--bogus"}, RejectedCase{{"-x"}, "-x"},
        RejectedCase{{"extra.conf"}, "extra.conf"},
        RejectedCase{{"--config", "a.conf", "leftover"}, "leftover"},
        RejectedCase{{"--config"}, "--config"},
        // A word that looks like an option is no file name.
        RejectedCase{{"--config", "--help"}, "argument --config: expected one argument"},
        RejectedCase{{"--config", "-h"}, "argument --config: expected one argument"},
        RejectedCase{{"--conf", "-x.conf"}, "argument --config: expected one argument"},
        RejectedCase{{"--help=yes"}, "--help"}));

// ---------------------------------------------------------------------------------
// Configuration file

using testing::TempDir;

TEST(ReadConfigFile, ReadsOneObjectKeepingMemberOrder) {
  TempDir dir;
  // The names are out of alphabetical order on purpose. An object type that sorts its keys would
  // give alpha, mid, zeta and fail below.
  const std::string file =
      dir.write("c.json", R"({"zeta": {"b": 1}, "alpha": {"a": "x"}, "mid": {}})");
  const Value doc = read_config_file(file);
  ASSERT_TRUE(doc.is_object());
  std::vector<std::string> names;
  for (const auto& [name, value] : doc.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(doc["zeta"]["b"], 1);
}

TEST(ReadConfigFile, ReadsUtf8Text) {
  TempDir dir;
  // The bytes c3 a9 are one character in UTF-8. A hex escape runs on as long as hex digits follow
  // and ends here because "g" is not one, which matters when the text is changed.
  const std::string file = dir.write("c.json", "{\"check_store\": {\"prefix\": \"r\xc3\xa9gle\"}}");
  EXPECT_EQ(read_config_file(file)["check_store"]["prefix"], "r\xc3\xa9gle");
}

struct BadFileCase {
  const char* label;
  // Null and empty text are different cases: the first has no file at all, the second a file
  // without content.
  const char* content;  // null: the file does not exist
  const char* mentions;
};
void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.label; }

class ReadConfigFileFails : public ::testing::TestWithParam<BadFileCase> {};

// Every row has to end in a StartupError that holds the path as well as the cause, since the path
// is what the user needs to find the file.
TEST_P(ReadConfigFileFails, WithAStartupErrorNamingTheFile) {
  TempDir dir;
  const BadFileCase& c = GetParam();
  // The directory is new for each case, so the absent name cannot exist by chance.
  const std::string file =
      c.content == nullptr ? dir.path() + "/absent.conf" : dir.write("bad.conf", c.content);
  try {
    read_config_file(file);
    FAIL() << "no error for " << c.label;
  } catch (const StartupError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(file), std::string::npos) << message;
    EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
  }
}

// Three kinds of failure: a file that cannot be opened, text that is not JSON, and valid JSON
// whose top level is not an object. The last kind would otherwise fail later, when sections are
// looked up.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadConfigFileFails,
    ::testing::Values(BadFileCase{"missing", nullptr, "No such file"},
                      BadFileCase{"empty", "", "not valid JSON"},
                      BadFileCase{"truncated", "{\"check_store\": {", "not valid JSON"},
                      BadFileCase{"trailing_comma", "{\"a\": 1,}", "not valid JSON"},
                      BadFileCase{"array", "[{\"check_store\": {}}]", "JSON object"},
                      BadFileCase{"text", "\"check_store\"", "JSON object"},
                      BadFileCase{"null", "null", "JSON object"}));

// On Linux a directory can be opened for reading and fails only when it is read, so a check of the
// open alone would not notice this.
TEST(ReadConfigFile, UnreadableDirectoryIsAStartupError) {
  TempDir dir;
  EXPECT_THROW(read_config_file(dir.path()), StartupError);
}

// ---------------------------------------------------------------------------------
// Environment overrides

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The lookup owns its map, so it stays valid after the caller's argument is gone. The tests
  // thereby neither read nor change the real environment, and a variable set on the build machine
  // cannot disturb them.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    // An absent variable is nullopt, while one set to an empty text is returned as such. The code
    // under test has to treat both as no override.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// One row ties a variable to the member it sets. Text and expected value are separate because some
// variables become integers: "8087" turns into 8087.
struct OverrideCase {
  const char* variable;
  const char* section;
  const char* member;
  const char* text;  // the variable's value
  Value expected;    // what the member becomes
};
void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.variable; }

// The table is built at the first call and then shared by the parameterized tests and the test
// that applies all rows together. A new variable needs a row here and a new count in that test.
const std::vector<OverrideCase>& override_cases() {
  static const std::vector<OverrideCase> cases = {
      {"CORVANE_LOG_LEVEL", "logging", "level", "ERROR", "ERROR"},
      {"CORVANE_ALERTING_HOST", "alerting", "host", "alerts.example", "alerts.example"},
      {"CORVANE_ALERTING_SSL_CERT", "alerting", "ssl_cert", "/c.pem", "/c.pem"},
      {"CORVANE_ALERTING_SSL_KEY", "alerting", "ssl_key", "/k.pem", "/k.pem"},
      {"CORVANE_CHECK_STORE_HOST", "check_store", "host", "10.0.0.1", "10.0.0.1"},
      {"CORVANE_CHECK_STORE_PREFIX", "check_store", "prefix", "checks", "checks"},
      {"CORVANE_CHECK_STORE_USERNAME", "check_store", "username", "reader", "reader"},
      {"CORVANE_CHECK_STORE_PASSWORD", "check_store", "password", "c-pw", "c-pw"},
      {"CORVANE_CHECK_STORE_PASSWORD_FILE", "check_store", "password_file", "/run/c", "/run/c"},
      {"CORVANE_STATE_STORE_HOST", "state_store", "host", "10.0.0.2", "10.0.0.2"},
      {"CORVANE_STATE_STORE_PREFIX", "state_store", "prefix", "states", "states"},
      {"CORVANE_STATE_STORE_USERNAME", "state_store", "username", "writer", "writer"},
      {"CORVANE_STATE_STORE_PASSWORD", "state_store", "password", "s-pw", "s-pw"},
      {"CORVANE_STATE_STORE_PASSWORD_FILE", "state_store", "password_file", "/run/s", "/run/s"},
      // Text stays text even when it looks like a number.
      {"CORVANE_METRICS_HOST", "metrics", "host", "8086", "8086"},
      {"CORVANE_METRICS_PORT", "metrics", "port", "8087", 8087},
      {"CORVANE_METRICS_DBNAME", "metrics", "dbname", "metricsdb", "metricsdb"},
      {"CORVANE_METRICS_URI", "metrics", "write_uri", "/write", "/write"},
      {"CORVANE_SVC_ES_SCHEME", "elasticsearch", "scheme", "https", "https"},
      {"CORVANE_SVC_ES_HOST", "elasticsearch", "hostname", "es.example", "es.example"},
      {"CORVANE_SVC_ES_PORT", "elasticsearch", "port", "9300", 9300},
      {"CORVANE_SVC_ES_USERNAME", "elasticsearch", "username", "elastic", "elastic"},
      {"CORVANE_SVC_ES_PASSWORD", "elasticsearch", "password", "s3cret", "s3cret"},
      {"CORVANE_SVC_ES_PASSWORD_FILE", "elasticsearch", "password_file", "/run/e", "/run/e"},
      {"CORVANE_SVC_ES_TS_FIELD", "elasticsearch", "timestamp_field", "ts", "ts"},
      {"CORVANE_SVC_ES_WORK_THREADS", "tuning", "worker_threads", "7", 7},
  };
  return cases;
}

// A document that has every section, with values no override uses.
Value full_document() {
  // The values differ from those in the table, so an override that does nothing shows up. Members
  // without a variable, such as the check store's port and the "other" section, reveal a write to
  // the wrong place.
  return Value::parse(R"({
    "check_store": {"host": "file-check", "prefix": "file-rw", "port": 7000},
    "state_store": {"host": "file-state", "prefix": "file-st"},
    "alerting": {"host": "file-alert", "ssl_cert": "file.crt", "ssl_key": "file.key"},
    "metrics": {"host": "file-metrics", "port": 8086, "dbname": "filedb", "write_uri": "/w"},
    "elasticsearch": {"hostname": "file-es", "port": 9200, "scheme": "http",
                      "username": "u", "password": "p", "timestamp_field": "@timestamp",
                      "timeout": 60},
    "tuning": {"worker_threads": 2},
    "logging": {"level": "INFO"},
    "other": {"kept": true}
  })");
}

class EnvOverride : public ::testing::TestWithParam<OverrideCase> {};

// Compares whole documents and not just the member, so a side effect elsewhere fails the test too.
TEST_P(EnvOverride, ReplacesOnlyItsMember) {
  const OverrideCase& c = GetParam();
  Value doc = full_document();
  apply_env_overrides(doc, env_of({{c.variable, c.text}}));
  Value expected = full_document();
  expected[c.section][c.member] = c.expected;
  EXPECT_EQ(doc, expected) << doc.dump();
  // Integers become integers, text stays text.
  EXPECT_EQ(doc[c.section][c.member].type(), c.expected.type());
}

// A configuration may come from the environment alone. Starting from an empty object, the section
// must appear with this one member and no others.
TEST_P(EnvOverride, CreatesAMissingSection) {
  const OverrideCase& c = GetParam();
  Value doc = Value::object();
  apply_env_overrides(doc, env_of({{c.variable, c.text}}));
  Value expected = Value::object();
  expected[c.section][c.member] = c.expected;
  EXPECT_EQ(doc, expected) << doc.dump();
}

TEST_P(EnvOverride, AddsAMissingMemberToAnExistingSection) {
  const OverrideCase& c = GetParam();
  Value doc = full_document();
  // Removes the member but leaves its section, which is the case between replacing a value and
  // creating a section. The neighbouring members stay in place.
  doc[c.section].erase(c.member);
  apply_env_overrides(doc, env_of({{c.variable, c.text}}));
  EXPECT_EQ(doc[c.section][c.member], c.expected);
}

// An empty value counts as unset. This holds for the integer variables too, where an empty text is
// skipped and not reported as a bad number.
TEST_P(EnvOverride, EmptyValueChangesNothing) {
  const OverrideCase& c = GetParam();
  Value doc = full_document();
  apply_env_overrides(doc, env_of({{c.variable, ""}}));
  EXPECT_EQ(doc, full_document());
  // Repeated on an empty document, because looking up a section for writing can create it even
  // when no member is set.
  Value empty = Value::object();
  apply_env_overrides(empty, env_of({{c.variable, ""}}));
  EXPECT_EQ(empty, Value::object()) << "an empty value must not create a section";
}

INSTANTIATE_TEST_SUITE_P(AllVariables, EnvOverride, ::testing::ValuesIn(override_cases()));

TEST(EnvOverrides, AllTwentySixTogether) {
  std::map<std::string, std::string> vars;
  Value expected = full_document();
  // Builds the variables and the expected document from the same rows, so the two cannot drift
  // apart.
  for (const OverrideCase& c : override_cases()) {
    vars[c.variable] = c.text;
    expected[c.section][c.member] = c.expected;
  }
  // The map joins equal names, so this fails both when a row is added without adapting the number
  // and when two rows use the same variable.
  ASSERT_EQ(vars.size(), 26u);
  Value doc = full_document();
  // Passwords and password files are both set here without an error. Their conflict is checked
  // later, by read_password_files.
  apply_env_overrides(doc, env_of(vars));
  EXPECT_EQ(doc, expected) << doc.dump();
}

TEST(EnvOverrides, UnrelatedVariablesAreIgnored) {
  Value doc = full_document();
  // Names close to real ones, and a real one in lower case: a variable is matched by its exact
  // name, and others have no effect even if they resemble a section and member.
  apply_env_overrides(doc, env_of({{"CORVANE_ELASTICSEARCH_TIMEOUT", "5"},
                                   {"CORVANE_SVC_ES_TIMEOUT", "5"},
                                   {"DEBUG", "1"},
                                   {"corvane_metrics_port", "1"}}));
  EXPECT_EQ(doc, full_document());
}

struct BadIntegerCase {
  const char* variable;
  const char* text;
};
void PrintTo(const BadIntegerCase& c, std::ostream* os) {
  *os << c.variable << "='" << c.text << "'";
}

class EnvOverrideBadInteger : public ::testing::TestWithParam<BadIntegerCase> {};

// The message must hold the variable's name and not just the member, since the user has to correct
// the environment and not the file.
TEST_P(EnvOverrideBadInteger, IsAStartupErrorNamingTheVariable) {
  const BadIntegerCase& c = GetParam();
  Value doc = full_document();
  try {
    apply_env_overrides(doc, env_of({{c.variable, c.text}}));
    // The dump shows what the bad text was turned into, should it be accepted.
    FAIL() << c.variable << "=" << c.text << " was accepted: " << doc.dump();
  } catch (const StartupError& e) {
    EXPECT_NE(std::string(e.what()).find(c.variable), std::string::npos) << e.what();
  }
}

// The whole text has to be a decimal integer. The rows cover trailing letters, hexadecimal,
// fractions, exponents, a lone sign, a number beyond 64 bits and a blank, which unlike an empty
// text is not taken as unset.
INSTANTIATE_TEST_SUITE_P(Table, EnvOverrideBadInteger,
                         ::testing::Values(BadIntegerCase{"CORVANE_METRICS_PORT", "abc"},
                                           BadIntegerCase{"CORVANE_METRICS_PORT", "80a"},
                                           BadIntegerCase{"CORVANE_METRICS_PORT", "0x1F"},
                                           BadIntegerCase{"CORVANE_SVC_ES_PORT", "9200.5"},
                                           BadIntegerCase{"CORVANE_SVC_ES_PORT", "1e3"},
                                           BadIntegerCase{"CORVANE_SVC_ES_PORT", "-"},
                                           BadIntegerCase{"CORVANE_SVC_ES_WORK_THREADS", "four"},
                                           BadIntegerCase{"CORVANE_SVC_ES_WORK_THREADS",
                                                          "99999999999999999999999"},
                                           BadIntegerCase{"CORVANE_SVC_ES_WORK_THREADS", " "}));

TEST(EnvOverrides, SectionThatIsNotAnObjectIsAStartupErrorNamingTheVariable) {
  Value doc = full_document();
  // Text in the place of a section. The override can neither set a member in it nor replace it
  // silently, so the start has to stop.
  doc["metrics"] = "localhost";
  try {
    apply_env_overrides(doc, env_of({{"CORVANE_METRICS_HOST", "m"}}));
    FAIL() << "accepted: " << doc.dump();
  } catch (const StartupError& e) {
    EXPECT_NE(std::string(e.what()).find("CORVANE_METRICS_HOST"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------------------------
// Validation

Value valid_document() {
  // Holds what validate_config demands and little more: optional sections such as tuning, status
  // and logging are left out. The tests below change one thing at a time, so an error can be
  // traced to that change.
  return Value::parse(R"({
    "check_store": {"host": "127.0.0.1", "prefix": "rw"},
    "state_store": {"host": "127.0.0.1", "prefix": "st"},
    "alerting": {"host": "alerts", "ssl_cert": "c.pem", "ssl_key": "k.pem"},
    "metrics": {"host": "influx", "port": 8086, "dbname": "db", "write_uri": "/write"},
    "elasticsearch": {"hostname": "es", "timestamp_field": "@timestamp"}
  })");
}

struct InvalidCase {
  const char* label;
  // A JSON pointer: "/check_store/host" is the member host in the section check_store, and
  // "/check_store" is the section itself.
  const char* pointer;  // the member to change
  // As null means removal, a member set to JSON null cannot be expressed in this table.
  Value replacement;    // null: remove it
  const char* names;    // what the message must name
};
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.label; }

class ValidateConfigRejects : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(ValidateConfigRejects, NamingTheMember) {
  const InvalidCase& c = GetParam();
  Value doc = valid_document();
  // An empty tuning section is valid, as the test of accepted documents shows, so the error can
  // come only from the change made below.
  doc["tuning"] = Value::object();
  const Value::json_pointer where(c.pointer);
  if (c.replacement.is_null()) {
    // erase works on the object that holds the member, so the pointer is split into its parent and
    // its last name. For "/metrics" the parent is the document itself.
    doc[where.parent_pointer()].erase(where.back());
  } else {
    // Writing through a pointer creates what is absent on the way. "/status/host" therefore
    // produces a status section with just a host.
    doc[where] = c.replacement;
  }
  try {
    validate_config(doc);
    FAIL() << c.label << " accepted: " << doc.dump();
  } catch (const StartupError& e) {
    // The name is searched for in the message, so the wording around it is free to change.
    EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos)
        << c.label << ": " << e.what();
  }
}

// The rows cover missing members, wrong kinds and values out of range. Limits are tested just
// outside: 0 and 65536 for the status port, 86401 for intervals of at most a day. Text such as
// "8086" is not converted, and true is not taken for 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateConfigRejects,
    ::testing::Values(
        InvalidCase{"no_check_store", "/check_store", nullptr, "check_store"},
        InvalidCase{"check_store_text", "/check_store", "localhost", "check_store"},
        InvalidCase{"no_check_host", "/check_store/host", nullptr, "check_store.host"},
        InvalidCase{"check_host_number", "/check_store/host", 127, "check_store.host"},
        InvalidCase{"no_check_prefix", "/check_store/prefix", nullptr, "check_store.prefix"},
        InvalidCase{"no_state_store", "/state_store", nullptr, "state_store"},
        InvalidCase{"no_state_host", "/state_store/host", nullptr, "state_store.host"},
        InvalidCase{"no_state_prefix", "/state_store/prefix", nullptr, "state_store.prefix"},
        InvalidCase{"state_prefix_list", "/state_store/prefix", Value::array({"a"}),
                    "state_store.prefix"},
        InvalidCase{"no_alerting", "/alerting", nullptr, "alerting"},
        InvalidCase{"alerting_list", "/alerting", Value::array(), "alerting"},
        InvalidCase{"no_alert_host", "/alerting/host", nullptr, "alerting.host"},
        InvalidCase{"no_ssl_cert", "/alerting/ssl_cert", nullptr, "alerting.ssl_cert"},
        InvalidCase{"no_ssl_key", "/alerting/ssl_key", nullptr, "alerting.ssl_key"},
        InvalidCase{"ssl_key_bool", "/alerting/ssl_key", true, "alerting.ssl_key"},
        InvalidCase{"error_alerts_other", "/alerting/error_alerts", "once",
                    "alerting.error_alerts"},
        InvalidCase{"error_alerts_bool", "/alerting/error_alerts", true, "alerting.error_alerts"},
        InvalidCase{"no_metrics", "/metrics", nullptr, "metrics"},
        InvalidCase{"no_metrics_host", "/metrics/host", nullptr, "metrics.host"},
        InvalidCase{"no_metrics_port", "/metrics/port", nullptr, "metrics.port"},
        InvalidCase{"metrics_port_text", "/metrics/port", "8086", "metrics.port"},
        InvalidCase{"metrics_port_fraction", "/metrics/port", 8086.5, "metrics.port"},
        InvalidCase{"no_dbname", "/metrics/dbname", nullptr, "metrics.dbname"},
        InvalidCase{"no_write_uri", "/metrics/write_uri", nullptr, "metrics.write_uri"},
        InvalidCase{"no_elasticsearch", "/elasticsearch", nullptr, "elasticsearch"},
        InvalidCase{"no_es_hostname", "/elasticsearch/hostname", nullptr, "elasticsearch.hostname"},
        InvalidCase{"no_ts_field", "/elasticsearch/timestamp_field", nullptr,
                    "elasticsearch.timestamp_field"},
        InvalidCase{"ts_field_number", "/elasticsearch/timestamp_field", 1,
                    "elasticsearch.timestamp_field"},
        InvalidCase{"tuning_text", "/tuning", "fast", "tuning"},
        InvalidCase{"workers_zero", "/tuning/worker_threads", 0, "tuning.worker_threads"},
        // What the threads would refuse later stops the start.
        InvalidCase{"es_port_text", "/elasticsearch/port", "abc", "elasticsearch option 'port'"},
        InvalidCase{"es_port_huge", "/elasticsearch/port", 99999999, "elasticsearch option 'port'"},
        InvalidCase{"es_timeout_zero", "/elasticsearch/timeout", 0,
                    "elasticsearch option 'timeout'"},
        InvalidCase{"es_timeout_text", "/elasticsearch/timeout", "x",
                    "elasticsearch option 'timeout'"},
        InvalidCase{"es_scheme_ftp", "/elasticsearch/scheme", "ftp", "elasticsearch.scheme"},
        InvalidCase{"es_user_number", "/elasticsearch/username", 5,
                    "elasticsearch option 'username'"},
        InvalidCase{"metrics_port_zero", "/metrics/port", 0, "metrics.port"},
        InvalidCase{"metrics_port_huge", "/metrics/port", 70000, "metrics.port"},
        InvalidCase{"workers_negative", "/tuning/worker_threads", -3, "tuning.worker_threads"},
        InvalidCase{"workers_text", "/tuning/worker_threads", "4", "tuning.worker_threads"},
        InvalidCase{"workers_fraction", "/tuning/worker_threads", 2.5, "tuning.worker_threads"},
        InvalidCase{"workers_bool", "/tuning/worker_threads", true, "tuning.worker_threads"},
        InvalidCase{"period_zero", "/tuning/check_interval", 0, "tuning.check_interval"},
        InvalidCase{"period_text", "/tuning/check_interval", "5", "tuning.check_interval"},
        InvalidCase{"feed_fraction", "/tuning/expiry_feed_interval", 1.5,
                    "tuning.expiry_feed_interval"},
        InvalidCase{"feed_too_long", "/tuning/expiry_feed_interval", 86401,
                    "tuning.expiry_feed_interval"},
        InvalidCase{"scriptlet_limit_negative", "/tuning/scriptlet_timeout", -1,
                    "tuning.scriptlet_timeout"},
        InvalidCase{"scriptlet_limit_fraction", "/tuning/scriptlet_timeout", 0.5,
                    "tuning.scriptlet_timeout"},
        InvalidCase{"scriptlet_limit_text", "/tuning/scriptlet_timeout", "10",
                    "tuning.scriptlet_timeout"},
        InvalidCase{"scriptlet_limit_too_long", "/tuning/scriptlet_timeout", 86401,
                    "tuning.scriptlet_timeout"},
        InvalidCase{"status_text", "/status", "on", "status"},
        InvalidCase{"status_no_host", "/status", Value{{"port", 9468}}, "status.host"},
        InvalidCase{"status_host_number", "/status/host", 127, "status.host"},
        InvalidCase{"status_no_port", "/status", Value{{"host", "127.0.0.1"}}, "status.port"},
        InvalidCase{"status_port_text", "/status", Value{{"host", "h"}, {"port", "9468"}},
                    "status.port"},
        InvalidCase{"status_port_zero", "/status", Value{{"host", "h"}, {"port", 0}},
                    "status.port"},
        InvalidCase{"status_port_huge", "/status", Value{{"host", "h"}, {"port", 65536}},
                    "status.port"},
        InvalidCase{"status_port_fraction", "/status", Value{{"host", "h"}, {"port", 80.5}},
                    "status.port"}));

// The counterpart of the table above, with values just inside the limits. Whole numbers written as
// 3.0 or 8086.0 pass while 2.5 does not, and a scriptlet timeout of 0 is allowed although an
// interval of 0 is not.
TEST(ValidateConfig, AcceptsCompleteDocuments) {
  // Some odd values pass on purpose: 80 workers are cut to 50 by worker_count, an unknown log
  // level is replaced by log_threshold with a warning, and unknown sections are left alone.
  const std::vector<std::pair<const char*, Value>> extras = {
      {"/tuning", Value::object()},
      {"/tuning/worker_threads", 1},
      {"/tuning/worker_threads", 80},
      {"/tuning/worker_threads", 3.0},
      {"/tuning/check_interval", 5},
      {"/tuning/expiry_feed_interval", 10},
      {"/tuning/scriptlet_timeout", 0},
      {"/tuning/scriptlet_timeout", 86400},
      {"/metrics/port", 8086.0},
      {"/check_store/port", 7000},
      {"/logging/level", "LOUD"},
      {"/elasticsearch/port", 9200},
      {"/unknown_section", Value::array()},
      {"/status", Value{{"host", "127.0.0.1"}, {"port", 65535}}},
      {"/status", Value{{"host", "::1"}, {"port", 1.0}}},
      {"/alerting/error_alerts", "every_run"},
      {"/alerting/error_alerts", "on_change"},
  };
  // Checked first without extras. If this fails, the failures in the loop say nothing about the
  // extras.
  EXPECT_NO_THROW(validate_config(valid_document()));
  for (const auto& [pointer, value] : extras) {
    // A new document for each extra, so that rows with the same pointer do not build on one
    // another.
    Value doc = valid_document();
    doc[Value::json_pointer(pointer)] = value;
    EXPECT_NO_THROW(validate_config(doc)) << doc.dump();
  }
}

// ---------------------------------------------------------------------------------
// Worker count and log threshold

struct WorkerCountCase {
  const char* document;
  // Returned as it stands when the document names no count. Two rows with different fallbacks show
  // that it is not a constant.
  int fallback;
  int expected;
};
void PrintTo(const WorkerCountCase& c, std::ostream* os) {
  *os << Value::parse(c.document).dump() << "_fallback_" << c.fallback;
}

class WorkerCount : public ::testing::TestWithParam<WorkerCountCase> {};

// Calls worker_count directly on small documents without validation, so it must cope with a
// missing tuning section or member.
TEST_P(WorkerCount, Table) {
  const WorkerCountCase& c = GetParam();
  EXPECT_EQ(worker_count(Value::parse(c.document), c.fallback), c.expected) << c.document;
}

// The count is capped at 50: 50 stays, 51 and 80 become 50. The value 1e12 does not fit an int, so
// the cap has to be applied before the number is narrowed.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkerCount,
    ::testing::Values(WorkerCountCase{"{}", 2, 2}, WorkerCountCase{"{}", 5, 5},
                      WorkerCountCase{R"({"tuning": {}})", 2, 2},
                      WorkerCountCase{R"({"tuning": {"other": 9}})", 2, 2},
                      WorkerCountCase{R"({"tuning": {"worker_threads": 7}})", 2, 7},
                      WorkerCountCase{R"({"tuning": {"worker_threads": 1}})", 2, 1},
                      WorkerCountCase{R"({"tuning": {"worker_threads": 3.0}})", 2, 3},
                      WorkerCountCase{R"({"tuning": {"worker_threads": 50}})", 2, 50},
                      WorkerCountCase{R"({"tuning": {"worker_threads": 51}})", 2, 50},
                      WorkerCountCase{R"({"tuning": {"worker_threads": 80}})", 2, 50},
                      WorkerCountCase{R"({"tuning": {"worker_threads": 1e12}})", 2, 50}));

struct ThresholdCase {
  const char* label;
  // Unset and empty are separate states here, so that the table can show that they give the same
  // result.
  std::optional<std::string> debug;  // the DEBUG variable; nullopt: unset
  const char* document;
  spdlog::level::level_enum expected;
  bool problem;  // whether a warning about logging.level is expected
};
void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.label; }

class LogThreshold : public ::testing::TestWithParam<ThresholdCase> {};

// Checks the threshold and the presence of a warning together. An accepted level must leave the
// text empty, and a refused one must fill it and still give a usable threshold.
TEST_P(LogThreshold, Table) {
  const ThresholdCase& c = GetParam();
  std::map<std::string, std::string> vars;
  // Without a value the variable is left out of the map, so the lookup answers nullopt and not an
  // empty text.
  if (c.debug) vars["DEBUG"] = *c.debug;
  std::string problem;
  EXPECT_EQ(log_threshold(Value::parse(c.document), env_of(vars), &problem), c.expected);
  EXPECT_EQ(!problem.empty(), c.problem) << problem;
}

// DEBUG counts by being non-empty and not by its meaning, so "0" and "no" also turn debugging on,
// and it wins over logging.level. Level names are read without regard to case. A null level counts
// as absent, while unknown names and numbers give info and a warning.
INSTANTIATE_TEST_SUITE_P(
    Table, LogThreshold,
    ::testing::Values(
        ThresholdCase{"unset", std::nullopt, "{}", spdlog::level::info, false},
        ThresholdCase{"debug_0", "0", "{}", spdlog::level::debug, false},
        ThresholdCase{"debug_1", "1", "{}", spdlog::level::debug, false},
        ThresholdCase{"debug_word", "no", "{}", spdlog::level::debug, false},
        ThresholdCase{"debug_wins", "1", R"({"logging": {"level": "ERROR"}})", spdlog::level::debug,
                      false},
        ThresholdCase{"debug_empty", "", "{}", spdlog::level::info, false},
        ThresholdCase{"debug_empty_falls_to_level", "", R"({"logging": {"level": "WARNING"}})",
                      spdlog::level::warn, false},
        ThresholdCase{"level_debug", std::nullopt, R"({"logging": {"level": "DEBUG"}})",
                      spdlog::level::debug, false},
        ThresholdCase{"level_lower_case", std::nullopt, R"({"logging": {"level": "debug"}})",
                      spdlog::level::debug, false},
        ThresholdCase{"level_info", std::nullopt, R"({"logging": {"level": "Info"}})",
                      spdlog::level::info, false},
        ThresholdCase{"level_warning", std::nullopt, R"({"logging": {"level": "warning"}})",
                      spdlog::level::warn, false},
        ThresholdCase{"level_error", std::nullopt, R"({"logging": {"level": "ERROR"}})",
                      spdlog::level::err, false},
        ThresholdCase{"level_critical", std::nullopt, R"({"logging": {"level": "CRITICAL"}})",
                      spdlog::level::critical, false},
        ThresholdCase{"level_null", std::nullopt, R"({"logging": {"level": null}})",
                      spdlog::level::info, false},
        ThresholdCase{"no_level", std::nullopt, R"({"logging": {}})", spdlog::level::info, false},
        ThresholdCase{"level_unknown", std::nullopt, R"({"logging": {"level": "LOUD"}})",
                      spdlog::level::info, true},
        ThresholdCase{"level_number", std::nullopt, R"({"logging": {"level": 10}})",
                      spdlog::level::info, true}));

TEST(LogThreshold, UnknownLevelProblemNamesTheValue) {
  std::string problem;
  // The return value is not needed here. The table above already covers it, and this test is about
  // the wording.
  log_threshold(Value::parse(R"({"logging": {"level": "LOUD"}})"), env_of({}), &problem);
  EXPECT_NE(problem.find("LOUD"), std::string::npos) << problem;
  EXPECT_NE(problem.find("logging.level"), std::string::npos) << problem;
}

// Found by fuzz_config: the unknown-level message wrote the value as JSON, which threw
// (and ended the daemon without a word) for bytes that are not UTF-8.
TEST(LogThreshold, LevelOverrideThatIsNotUtf8IsNamedWithReplacements) {
  Value doc = full_document();
  // The byte a0 cannot stand alone in UTF-8. Environment values are plain bytes, so such text can
  // reach the document without having passed the JSON parser.
  const EnvLookup env = env_of({{"CORVANE_LOG_LEVEL", "WARN\xa0ING"}});
  apply_env_overrides(doc, env);
  std::string problem;
  EXPECT_EQ(log_threshold(doc, env, &problem), spdlog::level::info);
  // The bad byte appears as ef bf bd, the UTF-8 form of the replacement character, and the
  // readable letters around it are kept so that the user can recognise the value.
  EXPECT_NE(problem.find("logging.level \"WARN\xef\xbf\xbdING\""), std::string::npos) << problem;
}

TEST(LogThreshold, LevelOverrideFromTheEnvironmentSetsTheThreshold) {
  Value doc = full_document();
  const EnvLookup env = env_of({{"CORVANE_LOG_LEVEL", "ERROR"}});
  // The override has to be applied before the threshold is asked for. It turns the document's INFO
  // into ERROR, which is the level expected below.
  apply_env_overrides(doc, env);
  // The place for the warning may be null when the caller does not want it, here with a valid
  // level.
  EXPECT_EQ(log_threshold(doc, env, nullptr), spdlog::level::err);
}

// ---------------------------------------------------------------------------------
// Store settings

TEST(StoreSettings, FromHostAndPrefixOnDefaultPortWithTheirOwnCredentials) {
  // The two stores get different hosts, prefixes and ports, and only the first has credentials, so
  // a value read from the wrong section is noticed.
  const Value doc = Value::parse(R"({
    "check_store": {"host": "10.1.1.1", "prefix": "rules", "port": 7000,
                    "username": "reader", "password": "r-secret"},
    "state_store": {"host": "10.2.2.2", "prefix": "states", "port": 7001}
  })");
  const RedisStoreOptions check = check_store_settings(doc);
  EXPECT_EQ(check.host, "10.1.1.1");
  EXPECT_EQ(check.prefix, "rules");
  // The document says 7000, but the port member is not used: both stores go to 6379, the standard
  // Redis port.
  EXPECT_EQ(check.port, 6379);
  EXPECT_EQ(check.username, "reader");
  EXPECT_EQ(check.password, "r-secret");
  // Stops before the next statement, which would otherwise call through a null pointer.
  ASSERT_NE(check.serializer, nullptr);
  // Rule definitions are JSON text.
  EXPECT_EQ(check.serializer->decode(R"({"enabled": 1})"), Value::parse(R"({"enabled": 1})"));

  const RedisStoreOptions state = state_store_settings(doc);
  EXPECT_EQ(state.host, "10.2.2.2");
  EXPECT_EQ(state.prefix, "states");
  EXPECT_EQ(state.port, 6379);
  EXPECT_FALSE(state.username.has_value()) << "one store's credentials are not the other's";
  EXPECT_FALSE(state.password.has_value());
  EXPECT_EQ(state.serializer, nullptr) << "the state store keeps the default encoding";
}

// What the connection sends: AUTH user password, AUTH password, or nothing; an empty
// text is no credential at all.
struct CredentialCase {
  const char* label;
  // A piece of JSON that is merged into both store sections, so that one row tests both.
  const char* section;
  std::optional<std::string> username;
  std::optional<std::string> password;
};
void PrintTo(const CredentialCase& c, std::ostream* os) { *os << c.label; }

class StoreCredentials : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(StoreCredentials, EmptyMeansAbsent) {
  const CredentialCase& c = GetParam();
  Value doc = valid_document();
  // update adds or replaces just the members given and leaves host and prefix in place, so the
  // document stays complete.
  doc["state_store"].update(Value::parse(c.section));
  doc["check_store"].update(Value::parse(c.section));
  // Empty credentials are valid configuration. They are not refused, they just do not take effect.
  ASSERT_NO_THROW(validate_config(doc));
  for (const RedisStoreOptions& options : {check_store_settings(doc), state_store_settings(doc)}) {
    // Looks at the arguments for the connection and not at the settings, because these decide what
    // is sent to the server. An empty password that got through would lead to a login attempt.
    const RedisConnArgs args = conn_args_of(options);
    EXPECT_EQ(args.username, c.username);
    EXPECT_EQ(args.password, c.password);
  }
}

// An empty user name beside a password has to fall back to the login with the password alone, just
// as if the name had not been given.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreCredentials,
    ::testing::Values(CredentialCase{"none", "{}", std::nullopt, std::nullopt},
                      CredentialCase{"both", R"({"username": "rw", "password": "pw"})", "rw", "pw"},
                      CredentialCase{"password_only", R"({"password": "pw"})", std::nullopt, "pw"},
                      CredentialCase{"empty_user", R"({"username": "", "password": "pw"})",
                                     std::nullopt, "pw"},
                      CredentialCase{"both_empty", R"({"username": "", "password": ""})",
                                     std::nullopt, std::nullopt}));

struct BadCredentialCase {
  const char* pointer;
  Value value;
};
void PrintTo(const BadCredentialCase& c, std::ostream* os) { *os << c.pointer; }

class StoreCredentialsRejected : public ::testing::TestWithParam<BadCredentialCase> {};

// The message names the member and never repeats the value: it may be a password.
TEST_P(StoreCredentialsRejected, NamingTheMemberButNotTheValue) {
  const BadCredentialCase& c = GetParam();
  Value doc = valid_document();
  doc[Value::json_pointer(c.pointer)] = c.value;
  try {
    validate_config(doc);
    FAIL() << c.pointer << " accepted";
  } catch (const StartupError& e) {
    const std::string message = e.what();
    // Skips the leading slash, then turns the others into dots: "/check_store/password" becomes
    // "check_store.password", the form used in messages.
    const std::string member = std::string(c.pointer + 1);
    std::string dotted = member;
    std::replace(dotted.begin(), dotted.end(), '/', '.');
    // The complete text is compared, which leaves no room for the value to appear in another form.
    EXPECT_EQ(message, "configuration: '" + dotted + "' must be text");
    EXPECT_EQ(message.find("73519"), std::string::npos) << message;
  }
}

// Numbers, lists, booleans and objects are refused and not converted. A password of digits written
// without quotes is a likely slip, and its message must still not show the digits.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreCredentialsRejected,
    ::testing::Values(BadCredentialCase{"/check_store/password", 73519},
                      BadCredentialCase{"/state_store/password", Value::array({"73519"})},
                      BadCredentialCase{"/check_store/username", true},
                      BadCredentialCase{"/state_store/username", Value::object()}));

// ---------------------------------------------------------------------------------
// Password files

constexpr const char* kPasswordSections[] = {"check_store", "state_store", "elasticsearch",
                                             "alertmanager"};

struct PasswordFileCase {
  // The exact bytes of the file, including its line ends, which are what most rows are about.
  const char* label;
  std::string content;
  std::string password;
};
void PrintTo(const PasswordFileCase& c, std::ostream* os) { *os << c.label; }

class PasswordFile : public ::testing::TestWithParam<PasswordFileCase> {};

// Every section with a password reads it the same way: the first line, without its
// line end; the member is gone and the password is in its place.
TEST_P(PasswordFile, FirstLineBecomesThePassword) {
  const PasswordFileCase& c = GetParam();
  TempDir dir("rw-config");
  const std::string path = dir.write("secret", c.content);
  for (const char* section : kPasswordSections) {
    Value doc = valid_document();
    // valid_document has no alertmanager section, so this assignment creates one with the file
    // name alone. Reading password files therefore does not depend on the rest of a section being
    // valid.
    doc[section]["password_file"] = path;
    read_password_files(doc);
    EXPECT_EQ(doc[section]["password"], c.password) << section;
    // If the member stayed, a later read of the same document would find a password and a file
    // side by side and refuse it.
    EXPECT_FALSE(doc[section].contains("password_file")) << section;
  }
}

// One line end is removed, be it LF, CR LF or a CR at the end of the file. Blanks, tabs and quotes
// belong to the password. The limit of 4096 bytes applies to the first line without its line end,
// so a long remainder does no harm.
INSTANTIATE_TEST_SUITE_P(
    Table, PasswordFile,
    ::testing::Values(
        PasswordFileCase{"line_feed", "pw-1\n", "pw-1"},
        PasswordFileCase{"no_line_end", "pw-2", "pw-2"},
        PasswordFileCase{"cr_lf", "pw-3\r\n", "pw-3"},
        PasswordFileCase{"cr_at_the_end_of_the_file", "pw-4\r", "pw-4"},
        PasswordFileCase{"only_the_first_line", "pw-5\nsecond\nthird\n", "pw-5"},
        PasswordFileCase{"blanks_and_symbols_kept", " p w:\"6\t\n", " p w:\"6\t"},
        PasswordFileCase{"utf8", "m\xc3\xb6t\xc3\xb6r\n", "m\xc3\xb6t\xc3\xb6r"},
        PasswordFileCase{"longest", std::string(4096, 'x') + "\n", std::string(4096, 'x')},
        PasswordFileCase{"long_rest_of_file", "pw-7\n" + std::string(100000, 'y'), "pw-7"}));

struct PasswordFileRefusal {
  const char* label;
  // Content that must not be revealed holds the word "hidden", which the test looks for in the
  // message.
  std::optional<std::string> content;  // none: the file does not exist
  const char* says;                    // besides the member and the path
  // Null by default, so that rows without a password beside the file can leave this member out.
  Value password = nullptr;            // a password member beside the file (null: none)
};
void PrintTo(const PasswordFileRefusal& c, std::ostream* os) { *os << c.label; }

class PasswordFileRefused : public ::testing::TestWithParam<PasswordFileRefusal> {};

// The message names the member and the path and never what the file holds.
TEST_P(PasswordFileRefused, NamingTheMemberAndThePathButNotTheContent) {
  const PasswordFileRefusal& c = GetParam();
  TempDir dir("rw-config");
  // The directory is new, so the name is certain to be absent when the row has no content.
  const std::string path =
      c.content ? dir.write("secret", *c.content) : dir.path() + "/no-such-secret";
  for (const char* section : kPasswordSections) {
    Value doc = valid_document();
    doc[section]["password_file"] = path;
    if (!c.password.is_null()) doc[section]["password"] = c.password;
    try {
      read_password_files(doc);
      // Notes the failure and goes on to the next section, so that all four are tried.
      ADD_FAILURE() << section << ": accepted";
    } catch (const StartupError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(std::string("'") + section + ".password_file'"), std::string::npos)
          << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
      // When a password is given as well, the message names the two members in place of the path,
      // so the path is not expected there.
      if (c.password.is_null()) {
        EXPECT_NE(message.find(path), std::string::npos) << message;
      }
      EXPECT_EQ(message.find("hidden"), std::string::npos) << message;
    }
  }
}

// The limits are tested from outside: 4097 bytes before the line end, and a megabyte without any
// line end. A password of the wrong kind still counts as given, so the conflict is reported before
// its kind matters.
INSTANTIATE_TEST_SUITE_P(
    Table, PasswordFileRefused,
    ::testing::Values(PasswordFileRefusal{"missing", std::nullopt, "cannot read"},
                      PasswordFileRefusal{"empty_file", "", "the first line of"},
                      PasswordFileRefusal{"empty_first_line", "\nhidden\n", "is empty"},
                      PasswordFileRefusal{"only_cr_lf", "\r\nhidden\n", "is empty"},
                      PasswordFileRefusal{"first_line_too_long",
                                          std::string(4097, 'x') + "\nhidden",
                                          "longer than 4096 bytes"},
                      PasswordFileRefusal{"no_line_end_too_long",
                                          "hidden" + std::string(1 << 20, 'x'),
                                          "longer than 4096 bytes"},
                      PasswordFileRefusal{"password_beside", "pw\n", "are both given", "hidden"},
                      PasswordFileRefusal{"password_of_the_wrong_kind_beside", "pw\n",
                                          "are both given", Value::array({"hidden"})}));

TEST(PasswordFiles, ADirectoryIsRefusedNamingItsPath) {
  TempDir dir("rw-config");
  Value doc = valid_document();
  // A directory exists and may be readable, so a test for a missing file would not catch it. It
  // gets a message of its own.
  doc["check_store"]["password_file"] = dir.path();
  try {
    read_password_files(doc);
    FAIL() << "accepted";
  } catch (const StartupError& e) {
    EXPECT_EQ(std::string(e.what()), "configuration: 'check_store.password_file': '" + dir.path() +
                                         "' is not a regular file");
  }
}

TEST(PasswordFiles, AMissingFileNamesTheCause) {
  Value doc = valid_document();
  doc["state_store"]["password_file"] = "/nonexistent/state.pw";
  try {
    read_password_files(doc);
    FAIL() << "accepted";
  } catch (const StartupError& e) {
    // The cause at the end is the system's text for a file that does not exist, so a typing error
    // can be told from a lack of permission.
    EXPECT_EQ(std::string(e.what()),
              "configuration: 'state_store.password_file': cannot read '/nonexistent/state.pw': "
              "No such file or directory");
  }
}

TEST(PasswordFiles, PathThatIsNotTextIsRefused) {
  // A path is not converted from other kinds. The message names the member and says what is
  // expected, in the same words as for a password that is not text.
  for (const Value& value : {Value(1), Value(true), Value::array({"/p"}), Value::object()}) {
    Value doc = valid_document();
    doc["elasticsearch"]["password_file"] = value;
    try {
      read_password_files(doc);
      ADD_FAILURE() << value.dump() << " accepted";
    } catch (const StartupError& e) {
      EXPECT_EQ(std::string(e.what()), "configuration: 'elasticsearch.password_file' must be text");
    }
  }
}

// An empty path, like an empty password, is none; an empty password beside a file is
// none either, and a section that is not an object is left to validate_config.
TEST(PasswordFiles, EmptyMeansAbsent) {
  TempDir dir("rw-config");
  const std::string path = dir.write("secret", "pw\n");
  Value doc = valid_document();
  // Here the path is empty and the password is set, and below it is the other way round. In
  // neither case is there a conflict, because the empty one does not count.
  doc["check_store"]["password_file"] = "";
  doc["check_store"]["password"] = "kept";
  doc["state_store"]["password_file"] = path;
  doc["state_store"]["password"] = "";
  doc["alertmanager"] = "not an object";
  read_password_files(doc);
  // Compares the whole section, which shows that the empty password_file member has been removed
  // as well and not just ignored.
  EXPECT_EQ(doc["check_store"], Value::parse(R"({"host": "127.0.0.1", "prefix": "rw",
                                                 "password": "kept"})"));
  EXPECT_EQ(doc["state_store"]["password"], "pw");
  EXPECT_EQ(doc["alertmanager"], "not an object");
  // The first read replaced the file names by passwords, so the second finds nothing to do. A file
  // name left in place would now meet the password and raise the conflict.
  EXPECT_NO_THROW(read_password_files(doc)) << "a document read twice is unchanged";
}

// Start-up and every command: the file, its overrides, then the password files, which
// the overrides may name; the store settings and the search and Alertmanager sections
// then carry the passwords.
TEST(PasswordFiles, LoadConfigDocumentReadsThemAfterTheOverrides) {
  TempDir dir("rw-config");
  Value file = valid_document();
  // Three ways to give a password come together in this test: a file named in the configuration, a
  // file named by a variable, and a password given directly in a variable.
  file["alertmanager"] = Value{{"url", "http://127.0.0.1:9093"},
                               {"username", "am"},
                               {"password_file", dir.write("am", "am-pw\n")}};
  file["elasticsearch"]["username"] = "es";
  const std::string config = dir.write("rookwatchd.conf", file.dump());
  // The check store and the search section get their password files from variables alone. Reading
  // the files before the overrides would leave both without a password.
  const Value doc = load_config_document(
      config, env_of({{"CORVANE_CHECK_STORE_PASSWORD_FILE", dir.write("check", "check-pw\r\n")},
                      {"CORVANE_STATE_STORE_USERNAME", "writer"},
                      {"CORVANE_STATE_STORE_PASSWORD", "state-pw"},
                      {"CORVANE_SVC_ES_PASSWORD_FILE", dir.write("es", "es-pw")}}));
  // The CR LF at the end of the file is gone.
  EXPECT_EQ(check_store_settings(doc).password, "check-pw");
  EXPECT_EQ(state_store_settings(doc).username, "writer");
  EXPECT_EQ(state_store_settings(doc).password, "state-pw");
  EXPECT_EQ(doc["elasticsearch"]["password"], "es-pw");
  EXPECT_EQ(doc["alertmanager"]["password"], "am-pw");

  // A password in the file and a password file from the environment: refused, so the
  // password does not stay behind in a file others may read.
  file["check_store"]["password"] = "in-the-file";
  // Written under a new name with the password added, while the password file again comes from the
  // environment. The conflict arises only once the two sources are joined.
  const std::string both = dir.write("both.conf", file.dump());
  try {
    load_config_document(
        both, env_of({{"CORVANE_CHECK_STORE_PASSWORD_FILE", dir.write("check2", "check-pw\n")}}));
    FAIL() << "accepted";
  } catch (const StartupError& e) {
    EXPECT_EQ(std::string(e.what()),
              "configuration: 'check_store.password' and 'check_store.password_file' are both "
              "given; keep one");
  }
}

// ---------------------------------------------------------------------------------
// The scriptlet switch

TEST(ScriptletSwitch, OnUnlessFalse) {
  // A missing section and a missing member both mean on. Only an explicit false turns scriptlets
  // off.
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({})", true},
      {R"({"tuning": {}})", true},
      {R"({"tuning": {"scriptlets": true}})", true},
      {R"({"tuning": {"scriptlets": false}})", false},
  };
  for (const auto& [text, on] : cases) {
    EXPECT_EQ(scriptlets_enabled(Value::parse(text)), on) << text;
    // valid_document has no tuning section, so update adds the one from the row and the result
    // stays complete. Each row is thus also shown to pass validation.
    Value doc = valid_document();
    doc.update(Value::parse(text));
    EXPECT_NO_THROW(validate_config(doc)) << text;
  }
}

TEST(ConfigSwitches, AnythingButTrueOrFalseStopsTheStart) {
  // Both switches follow the same rule, so one loop serves them: the section and member names are
  // cut apart at the dot, and "tuning.scriptlets" becomes the pointer "/tuning/scriptlets".
  for (const char* member : {"tuning.scriptlets", "metrics.write_results"}) {
    const std::string path = member;
    const Value::json_pointer pointer("/" + path.substr(0, path.find('.')) + "/" +
                                      path.substr(path.find('.') + 1));
    // Values that might pass for a switch elsewhere. The text "false" is the risky one, as a loose
    // reading could take it for on, and null is refused and not treated as a missing member.
    for (const Value& value : {Value(0), Value(1), Value("false"), Value(nullptr)}) {
      Value doc = valid_document();
      doc[pointer] = value;
      try {
        validate_config(doc);
        ADD_FAILURE() << member << " " << value.dump() << " accepted";
      } catch (const StartupError& e) {
        EXPECT_EQ(e.what(), "configuration: '" + path + "' must be true or false");
      }
    }
    // A real false is accepted. Without this check a validator that refuses the members altogether
    // would pass the loop above.
    Value doc = valid_document();
    doc[pointer] = false;
    EXPECT_NO_THROW(validate_config(doc)) << member;
  }
}

TEST(ScriptletTimeLimit, TenSecondsUnlessTuned) {
  EXPECT_EQ(scriptlet_time_limit(Value::parse("{}")), std::chrono::seconds(10));
  EXPECT_EQ(scriptlet_time_limit(Value::parse(R"({"tuning": {}})")), std::chrono::seconds(10));
  EXPECT_EQ(scriptlet_time_limit(Value::parse(R"({"tuning": {"scriptlet_timeout": 3}})")),
            std::chrono::seconds(3));
  // Zero is a setting of its own and is handed on as zero. It must not be mistaken for a missing
  // member and replaced by the ten seconds.
  EXPECT_EQ(scriptlet_time_limit(Value::parse(R"({"tuning": {"scriptlet_timeout": 0}})")),
            std::chrono::seconds(0));
}

}  // namespace
}  // namespace rookwatchd
