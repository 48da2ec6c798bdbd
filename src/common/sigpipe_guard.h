// SigpipeGuard: for its lifetime, a write on a connection the peer has closed fails with
// EPIPE in this thread instead of ending the process by SIGPIPE. It blocks SIGPIPE in
// the calling thread, and on leaving takes back a SIGPIPE that a write raised meanwhile
// and restores the thread's mask. A SIGPIPE already pending when the guard began is
// left pending.
//
// The daemon blocks SIGPIPE in every thread from the start; then there is nothing to
// undo and the guard costs one system call. The guard matters for threads that did not
// (tests, embedding programs). Scoped to one thread: make one on the thread that writes,
// around the writes. Never throws.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace rookwatchd {

class SigpipeGuard {
 public:
  SigpipeGuard() noexcept {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    already_blocked_ = sigismember(&old_, SIGPIPE) == 1;
    if (already_blocked_) return;
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (already_blocked_) return;
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool already_blocked_ = false;
  bool was_pending_ = false;
};

}  // namespace rookwatchd
