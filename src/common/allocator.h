// Which allocator serves this process's malloc: the daemon links mimalloc (see
// cmake/Dependencies.cmake) unless built without it or with a sanitizer, and says which
// one it runs with at start-up.
#pragma once

#include <string>

namespace rookwatchd {

// "mimalloc <major>.<minor>.<patch>" when mimalloc serves malloc, else "the C library's".
std::string allocator_name();

}  // namespace rookwatchd
