// ScopedEnv: sets an environment variable for the life of the object, then restores the
// value it had (or removes it when it had none). The environment is the process's own:
// use it on the test's main thread while no other thread reads the environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace rookwatchd::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace rookwatchd::testing
