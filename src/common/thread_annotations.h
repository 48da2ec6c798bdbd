// Clang thread-safety annotations; they vanish under other compilers.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define RW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RW_THREAD_ANNOTATION(x)
#endif

#define RW_CAPABILITY(x) RW_THREAD_ANNOTATION(capability(x))
#define RW_SCOPED_CAPABILITY RW_THREAD_ANNOTATION(scoped_lockable)
#define RW_GUARDED_BY(x) RW_THREAD_ANNOTATION(guarded_by(x))
#define RW_REQUIRES(...) RW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define RW_ACQUIRE(...) RW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RW_RELEASE(...) RW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RW_RETURN_CAPABILITY(x) RW_THREAD_ANNOTATION(lock_returned(x))

namespace rookwatchd {

// std::mutex with the capability annotation, so that clang checks GUARDED_BY members.
class RW_CAPABILITY("mutex") Mutex {
 public:
  void lock() RW_ACQUIRE() { m_.lock(); }
  void unlock() RW_RELEASE() { m_.unlock(); }
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

class RW_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) RW_ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() RW_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  // For condition-variable waits, which release and retake the lock.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace rookwatchd
