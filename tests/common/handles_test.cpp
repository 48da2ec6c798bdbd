// UniqueFd and SigpipeGuard: the two small owners that keep sockets from leaking and
// broken connections from ending the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <thread>

#include "common/sigpipe_guard.h"
#include "common/unique_fd.h"

namespace rookwatchd {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
};

struct FdCase {
  const char* name;
  // Does something to owners of the pipe's two ends; returns which ends must still be
  // open afterwards ({read, write}).
  std::function<std::pair<bool, bool>(const Pipe&)> run;
};

class UniqueFdTest : public ::testing::TestWithParam<FdCase> {};

TEST_P(UniqueFdTest, ClosesExactlyWhatItOwns) {
  const Pipe p;
  const auto [read_open, write_open] = GetParam().run(p);
  EXPECT_EQ(is_open(p.read_end), read_open);
  EXPECT_EQ(is_open(p.write_end), write_open);
  if (read_open) ::close(p.read_end);
  if (write_open) ::close(p.write_end);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UniqueFdTest,
    ::testing::Values(FdCase{"DestructionCloses",
                             [](const Pipe& p) {
                               { const UniqueFd a(p.read_end), b(p.write_end); }
                               return std::pair{false, false};
                             }},
                      FdCase{"ReleaseHandsOverWithoutClosing",
                             [](const Pipe& p) {
                               UniqueFd a(p.read_end);
                               EXPECT_EQ(a.release(), p.read_end);
                               EXPECT_FALSE(a);
                               EXPECT_EQ(a.get(), -1);
                               return std::pair{true, true};
                             }},
                      FdCase{"ResetClosesTheOldOne",
                             [](const Pipe& p) {
                               UniqueFd a(p.read_end);
                               a.reset(p.write_end);
                               EXPECT_EQ(a.get(), p.write_end);
                               EXPECT_TRUE(is_open(p.write_end));
                               (void)a.release();
                               return std::pair{false, true};
                             }},
                      FdCase{"ResetToTheSameDescriptorKeepsIt",
                             [](const Pipe& p) {
                               UniqueFd a(p.read_end);
                               a.reset(p.read_end);
                               (void)a.release();
                               return std::pair{true, true};
                             }},
                      FdCase{"MoveAssignmentClosesTheTargetsOwnAndEmptiesTheSource",
                             [](const Pipe& p) {
                               UniqueFd a(p.read_end);
                               UniqueFd b(p.write_end);
                               a = std::move(b);
                               EXPECT_FALSE(
                                   b);  // NOLINT(bugprone-use-after-move): moved-from is empty
                               EXPECT_EQ(a.get(), p.write_end);
                               (void)a.release();
                               return std::pair{false, true};
                             }},
                      FdCase{"MoveConstructionTransfersOwnership",
                             [](const Pipe& p) {
                               UniqueFd a(p.read_end);
                               { const UniqueFd b(std::move(a)); }
                               EXPECT_FALSE(
                                   a);  // NOLINT(bugprone-use-after-move): moved-from is empty
                               { const UniqueFd w(p.write_end); }
                               return std::pair{false, false};
                             }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

bool sigpipe_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipe_blocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

struct GuardCase {
  const char* name;
  bool blocked_before;
  // What the thread sees once the guard is gone.
  bool pending_after;
};

class SigpipeGuardTest : public ::testing::TestWithParam<GuardCase> {};

// Runs on a thread of its own, as signal masks belong to threads. Without the guard a
// thread with SIGPIPE unblocked would end this test binary.
TEST_P(SigpipeGuardTest, WriteToAClosedPeerFailsWithEpipeAndTheMaskComesBack) {
  const GuardCase c = GetParam();
  int write_errno = 0;
  bool pending_after = false;
  bool blocked_after = false;
  std::thread([&] {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(c.blocked_before ? SIG_BLOCK : SIG_UNBLOCK, &pipe_only, nullptr);
    const Pipe p;
    ::close(p.read_end);
    {
      const SigpipeGuard guard;
      const char byte = 'x';
      if (::write(p.write_end, &byte, 1) < 0) write_errno = errno;
    }
    pending_after = sigpipe_pending();
    blocked_after = sigpipe_blocked();
    if (pending_after) {
      const timespec zero{0, 0};
      sigtimedwait(&pipe_only, nullptr, &zero);
    }
    ::close(p.write_end);
  }).join();
  EXPECT_EQ(write_errno, EPIPE);
  EXPECT_EQ(pending_after, c.pending_after);
  EXPECT_EQ(blocked_after, c.blocked_before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SigpipeGuardTest,
    ::testing::Values(
        // The guard takes back the signal the write raised before unblocking again.
        GuardCase{"UnblockedThread", false, false},
        // The daemon's threads: the signal stays pending on the thread, which never
        // unblocks it; the guard does nothing.
        GuardCase{"AlreadyBlockedThread", true, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace rookwatchd
