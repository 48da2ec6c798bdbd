# Warnings every target of the project is built with. clang checks the lock annotations
# of common/thread_annotations.h (GCC ignores them), and a broken one fails the build.
add_library(rookwatchd_warnings INTERFACE)
target_compile_options(rookwatchd_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wformat=2
  $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety -Werror=thread-safety>
  # GCC 12 warns of overlapping memcpy inside std::string's operator+ when one side is
  # std::string(n, c) (a false positive of its range analysis, gone in later releases).
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>
  $<$<BOOL:${ROOKWATCHD_WERROR}>:-Werror>)
