# Warnings every target of the project is built with.
add_library(rookwatchd_warnings INTERFACE)
target_compile_options(rookwatchd_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wformat=2
  $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>)
