// Runs CPython as an oracle: one python3 process per call, input handed over as a file
// of lines, output read back line by line. The system's python3 is the reference for
// JSON text and float repr.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace rookwatchd::testing {

// Writes `script` and `input_lines` (one per line) to a temporary directory, runs
// `python3 script input` and gives its standard output split into lines. Throws when
// python3 cannot be run or exits with a non-zero status.
inline std::vector<std::string> run_python(const std::string& script,
                                           const std::vector<std::string>& input_lines) {
  char templ[] = "/tmp/rw-python-XXXXXX";
  if (::mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path dir = templ;
  const auto script_path = dir / "oracle.py";
  const auto input_path = dir / "input.txt";
  {
    std::ofstream(script_path, std::ios::binary) << script;
    std::ofstream input(input_path, std::ios::binary);
    for (const auto& line : input_lines) input << line << '\n';
  }
  const std::string command =
      "python3 '" + script_path.string() + "' '" + input_path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  std::array<char, 65536> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("python3 oracle failed: " + command);
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(out.substr(start));
      break;
    }
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace rookwatchd::testing
