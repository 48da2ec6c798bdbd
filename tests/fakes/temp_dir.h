// TempDir: a fresh directory /tmp/<prefix>-XXXXXX, removed with everything in it when
// the object goes. For the files of a fixture's server and the files a test writes.
// One thread at a time; the constructor throws std::runtime_error("mkdtemp failed"),
// write() std::runtime_error("cannot write <path>").
#pragma once

#include <string>

namespace rookwatchd::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "rw-daemon-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes a file in the directory; gives its path.
  std::string write(const std::string& name, const std::string& content) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace rookwatchd::testing
