// ChildProcess against real programs: what the child starts with (signal mask and
// dispositions, environment, directory), how it ends (stop with and without a SIGTERM
// that works, freeze and thaw), and that starting children while other threads allocate
// never leaves a child hung between fork and exec.
#include "child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;

// Everything the child wrote to the pipe until it closed it.
std::string read_all(Fd fd) {
  // `fd` is taken by value, so the read end closes on return. The loop ends only when no process
  // holds the write end any more.
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Leaving `env` out lets the child inherit the test's environment, while an empty vector gives it
// an empty one. The table below relies on that difference.
ChildOptions command(std::vector<std::string> argv,
                     std::optional<std::vector<std::string>> env = std::nullopt,
                     std::string cwd = "", bool pipe_stdout = false) {
  ChildOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.cwd = std::move(cwd);
  options.pipe_stdout = pipe_stdout;
  return options;
}

// The child's standard output and exit status.
struct Ran {
  std::string out;
  std::optional<int> status;
};

Ran run(ChildOptions options) {
  options.pipe_stdout = true;
  ChildProcess child;
  child.start(options);
  Ran ran;
  // The output is read to its end before waiting. The other way round, a child that fills the pipe
  // would block on its write and never exit.
  ran.out = read_all(child.take_stdout());
  // Stays empty if the child still runs after 10 s; the ChildProcess destructor then kills it.
  ran.status = child.wait_exit(10s);
  return ran;
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status text.
std::string status_field(const std::string& status, const std::string& name) {
  const auto at = status.find(name + ":\t");
  if (at == std::string::npos) return "";
  // Skips the name, the colon and the tab: for "SigBlk" found at 0 the value starts at 8.
  const auto start = at + name.size() + 2;
  return status.substr(start, status.find('\n', start) - start);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

char process_state(pid_t pid) {
  const std::string text = file_text("/proc/" + std::to_string(pid) + "/stat");
  // The line looks like "1234 (sleep) S ...". The command name may itself hold spaces or
  // parentheses, so the last ')' is the reliable anchor, and the state letter sits two characters
  // after it. An unreadable file gives '?'.
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

// The test thread blocks SIGTERM and SIGINT and ignores SIGHUP, as the daemon tests do;
// the child must start with none of that.
TEST(ChildProcess, StartsWithAnEmptySignalMaskAndDefaultDispositions) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigset_t old_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_hup {};
  // SIG_IGN is used rather than a handler because execve resets handlers by itself but keeps
  // ignored signals ignored. Only start()'s own reset can clear this one.
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old_hup), 0);

  // /proc/self is the cat process here, so the text describes the child and not the test.
  const Ran ran = run(command({"cat", "/proc/self/status"}));

  ::sigaction(SIGHUP, &old_hup, nullptr);
  // Mask and disposition are restored before the ASSERT below, which returns from the test on
  // failure and would leave them changed for later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // A raw wait status of 0 means a normal exit with code 0.
  ASSERT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(status_field(ran.out, "SigBlk"), "0000000000000000");
  EXPECT_EQ(status_field(ran.out, "SigIgn"), "0000000000000000");
}

struct StartCase {
  const char* label;
  ChildOptions options;
  std::string out;  // what the child prints
  int exit_code;
};
// Found by GoogleTest through the argument's namespace, so a failing case is shown by its label
// instead of a dump of the struct's bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.label; }

class ChildStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(ChildStart, Table) {
  const StartCase& c = GetParam();
  const Ran ran = run(c.options);
  ASSERT_TRUE(ran.status.has_value());
  // WEXITSTATUS has a meaning only for a normal exit, so a child ended by a signal has to fail
  // here first.
  ASSERT_TRUE(WIFEXITED(*ran.status));
  EXPECT_EQ(WEXITSTATUS(*ran.status), c.exit_code);
  EXPECT_EQ(ran.out, c.out);
}

// The program name is looked up on the test's PATH, before the child's environment applies, so
// "env" is found even when the child gets no PATH. MissingDirectory ends with 126 because chdir
// fails before execve is tried, and MissingProgram reaches execve and ends with 127.
INSTANTIATE_TEST_SUITE_P(
    Table, ChildStart,
    ::testing::Values(
        StartCase{"ProgramFoundOnPath", command({"echo", "a b", "c'd"}), "a b c'd\n", 0},
        StartCase{"ProgramByPath", command({"/bin/echo", "x"}), "x\n", 0},
        StartCase{"GivenEnvironmentOnly",
                  command({"env"}, std::vector<std::string>{"A=1", "B=two words"}),
                  "A=1\nB=two words\n", 0},
        StartCase{"EmptyEnvironment", command({"env"}, std::vector<std::string>{}), "", 0},
        StartCase{"InDirectory", command({"pwd"}, std::nullopt, "/"), "/\n", 0},
        StartCase{"MissingDirectory", command({"pwd"}, std::nullopt, "/no/such/dir"), "", 126},
        StartCase{"MissingProgram", command({"rw-no-such-program"}), "", 127}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(ChildProcess, InheritsTheEnvironmentWhenGivenNone) {
  ::setenv("RW_CHILD_PROCESS_TEST", "inherited", 1);
  const Ran ran = run(command({"printenv", "RW_CHILD_PROCESS_TEST"}));
  ::unsetenv("RW_CHILD_PROCESS_TEST");
  EXPECT_EQ(ran.out, "inherited\n");
}

TEST(ChildProcess, OutputFileTakesBothStreamsAppended) {
  TempDir dir("rw-child-test");
  // The first line is there to show that the file is appended to and not truncated.
  const std::string file = dir.write("out.log", "before\n");
  ChildOptions options = command({"sh", "-c", "echo out; echo err >&2"});
  options.output_file = file;
  ChildProcess child;
  child.start(options);
  ASSERT_EQ(child.wait_exit(10s), 0);
  // The order is fixed: sh runs the two echo commands one after the other, and both streams write
  // to the end of the same file.
  EXPECT_EQ(file_text(file), "before\nout\nerr\n");
}

struct StopCase {
  const char* label;
  const char* script;  // run by sh; prints "up" once its traps are set
  int ended_by;        // the signal that ends it
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class ChildStop : public ::testing::TestWithParam<StopCase> {};

// stop() always ends and reaps the child: by SIGTERM when that works, else by SIGKILL
// once the grace period is over.
TEST_P(ChildStop, Table) {
  const StopCase& c = GetParam();
  ChildProcess child;
  child.start(command({"sh", "-c", c.script}, std::nullopt, "", true));
  const Fd out = child.take_stdout();
  char up[3] = {};
  // Waits for the three bytes of "up\n". Without this, SIGTERM could arrive before sh has set its
  // trap, and the IgnoresSigterm case would end by the wrong signal.
  ASSERT_EQ(::read(out.get(), up, 3), 3);
  // Saved now, because stop() sets the object's own pid to -1.
  const pid_t pid = child.pid();
  child.stop(300ms);
  EXPECT_FALSE(child.running());
  // The child is already reaped, so this returns the status remembered by stop() without waiting.
  const auto status = child.wait_exit(0ms);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
  EXPECT_EQ(WTERMSIG(*status), c.ended_by);
  // Signal 0 delivers nothing and only asks whether the pid exists. A child that had ended but was
  // not reaped would still be found.
  EXPECT_NE(::kill(pid, 0), 0) << "reaped: the pid is gone";
}

// exec puts sleep in the shell's place under the same pid, so the signal reaches sleep itself. A
// signal ignored by trap '' stays ignored across exec, so the second case outlasts the 300 ms
// grace period and needs SIGKILL.
INSTANTIATE_TEST_SUITE_P(
    Table, ChildStop,
    ::testing::Values(StopCase{"EndsOnSigterm", "echo up; exec sleep 30", SIGTERM},
                      StopCase{"IgnoresSigterm", "trap '' TERM; echo up; exec sleep 30", SIGKILL}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(ChildProcess, FreezeStopsTheProcessThawContinuesItAndStopEndsAFrozenOne) {
  ChildProcess child;
  child.start(command({"sleep", "30"}));
  child.freeze("sleep");
  EXPECT_EQ(process_state(child.pid()), 'T');
  child.thaw();
  // thaw() does not wait for the process to continue, so the state is polled until it leaves 'T'
  // or 5 s pass.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (process_state(child.pid()) == 'T' && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(process_state(child.pid()), 'T');
  child.freeze("sleep");
  child.stop(5s);
  const auto status = child.wait_exit(0ms);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status));
  // Had stop() not continued the child, SIGTERM would have stayed pending through the grace period
  // and the status would show SIGKILL.
  EXPECT_EQ(WTERMSIG(*status), SIGTERM) << "thawed first, so SIGTERM ended it";
}

TEST(ChildProcess, WaitReadyTellsReadyFromExitedFromTimedOut) {
  ChildProcess child;
  child.start(command({"sleep", "30"}));
  int polls = 0;
  // The condition holds on the third call, so this also shows that `ready` is asked repeatedly.
  EXPECT_EQ(child.wait_ready([&polls] { return ++polls == 3; }, 5s, 1ms),
            ChildProcess::Readiness::ready);
  // The same child is used again: a timeout neither ends nor reaps it.
  EXPECT_EQ(child.wait_ready([] { return false; }, 50ms, 5ms), ChildProcess::Readiness::timed_out);
  EXPECT_TRUE(child.running());
  // start() kills and reaps the sleeping child before it launches this one.
  child.start(command({"true"}));
  EXPECT_EQ(child.wait_ready([] { return false; }, 10s, 5ms), ChildProcess::Readiness::exited);
  EXPECT_FALSE(child.running());
}

// Other threads allocate all the time, so one of them may hold the allocator's lock at
// a fork; a child that allocated before exec would hang on it. Each child must run.
TEST(ChildProcess, ChildrenRunWhileOtherThreadsAllocate) {
  std::atomic<bool> done{false};
  std::vector<std::thread> allocators;
  for (int t = 0; t < 2; ++t) {
    allocators.emplace_back([&done] {
      while (!done.load()) {
        // 100 characters do not fit a string's internal buffer, so each of the 64 copies takes its
        // own heap block and keeps the allocator busy.
        auto block = std::make_unique<std::vector<std::string>>(64, std::string(100, 'x'));
        block->push_back(std::string(5000, 'y'));
      }
    });
  }
  int finished = 0;
  for (int i = 0; i < 100; ++i) {
    ChildProcess child;
    child.start(command({"true"}));
    // A child still hung after 10 s gives an empty optional, which never equals 0, so it goes
    // uncounted, as does one with a nonzero exit code.
    if (child.wait_exit(10s) == 0) ++finished;
  }
  done = true;
  // The threads must be joined before the vector is destroyed, as destroying a joinable thread
  // ends the process. An ASSERT inside the loop above would return past this point.
  for (auto& t : allocators) t.join();
  EXPECT_EQ(finished, 100);
}

struct QuoteCase {
  const char* label;
  std::string text;
};
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.label; }

class ShellQuote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ShellQuote, ReachesTheProgramUnchanged) {
  // The text is an argument to %s and not the format, so percent signs and backslashes in it are
  // not interpreted. No newline is added, so the comparison is exact to the byte.
  EXPECT_EQ(run_shell("printf %s " + shell_quote(GetParam().text)), GetParam().text);
}

// In Backslashes the text is a\b\'c, which is quoted as 'a\b\'\''c'. A backslash is literal inside
// single quotes, so only the quote needs the escape.
INSTANTIATE_TEST_SUITE_P(
    Table, ShellQuote,
    ::testing::Values(QuoteCase{"Plain", "abc"}, QuoteCase{"Empty", ""},
                      QuoteCase{"Spaces", " a  b "}, QuoteCase{"SingleQuotes", "it's 'x'"},
                      QuoteCase{"ShellSyntax", "$HOME `id` $(id) ; | & > * ?"},
                      QuoteCase{"Backslashes", "a\\b\\'c"}, QuoteCase{"Newline", "a\nb"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

struct PortLineCase {
  const char* label;
  const char* script;  // what the child prints, by sh
  int port;            // 0: throws
  const char* error;
};
void PrintTo(const PortLineCase& c, std::ostream* os) { *os << c.label; }

class PortLine : public ::testing::TestWithParam<PortLineCase> {};

TEST_P(PortLine, Table) {
  const PortLineCase& c = GetParam();
  ChildProcess child;
  child.start(command({"sh", "-c", c.script}, std::nullopt, "", true));
  const Fd out = child.take_stdout();
  // Port 0 marks the cases that must throw; `error` is compared only for those.
  if (c.port != 0) {
    EXPECT_EQ(read_port_line(out.get(), 5s, "the server"), c.port);
    return;
  }
  try {
    // The Silent case uses up these 300 ms, while the other failing cases throw as soon as their
    // line or end of file arrives.
    read_port_line(out.get(), 300ms, "the server");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), c.error);
  }
}

// In PortInPieces the pause splits the line into "PO" and "RT 99\n", which must be joined before
// parsing. The message in OtherLine ends with a newline because the line is quoted as it was read.
INSTANTIATE_TEST_SUITE_P(
    Table, PortLine,
    ::testing::Values(
        PortLineCase{"Port", "echo 'PORT 4711'; exec sleep 30", 4711, ""},
        PortLineCase{"PortInPieces", "printf 'PO'; sleep 0.1; printf 'RT 99\\n'; exec sleep 30", 99,
                     ""},
        PortLineCase{"OtherLine", "echo 'address in use'; exec sleep 30", 0,
                     "the server said: address in use\n"},
        PortLineCase{"ExitsFirst", "exit 3", 0, "the server exited at start"},
        PortLineCase{"Silent", "exec sleep 30", 0, "the server did not start in time"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace rookwatchd::testing
