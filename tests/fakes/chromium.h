// Headless Chromium (Debian's `chromium`) for tests and benchmarks that look at a page as
// a browser shows it: the DOM after the page's scripts ran, and a screenshot. Each call
// is one browser process with a profile directory of its own, no background traffic and
// a 60-second bound; the sandbox is left off only when running as root, where Chromium
// refuses it. The program is ROOKWATCHD_CHROMIUM when set, else `chromium` on PATH.
// Header only; throws std::runtime_error when the browser cannot be started.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace rookwatchd::testing {

inline std::string chromium_command(const TempDir& profile) {
  const char* program = std::getenv("ROOKWATCHD_CHROMIUM");
  std::string command = "timeout 60 ";
  command += shell_quote(program != nullptr && *program != '\0' ? program : "chromium");
  command +=
      " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
      " --disable-component-update --disable-sync --disable-extensions --disable-dev-shm-usage"
      " --user-data-dir=" +
      shell_quote(profile.path());
  if (geteuid() == 0) command += " --no-sandbox";
  return command;
}

// The page's DOM as Chromium serializes it once the page has loaded and its scripts ran;
// empty when the browser failed.
inline std::string chromium_dump_dom(const std::string& url) {
  const TempDir profile("rw-chromium");
  return run_shell(chromium_command(profile) + " --dump-dom " + shell_quote(url) + " 2>/dev/null");
}

// A PNG of the page at 1280x900 written to `file`; true when the file was written.
inline bool chromium_screenshot(const std::string& url, const std::string& file) {
  const TempDir profile("rw-chromium");
  ::unlink(file.c_str());
  run_shell(chromium_command(profile) + " --window-size=1280,900 --hide-scrollbars --screenshot=" +
            shell_quote(file) + " " + shell_quote(url) + " >/dev/null 2>&1");
  return ::access(file.c_str(), R_OK) == 0;
}

}  // namespace rookwatchd::testing
