# ROOKWATCHD_SANITIZE builds everything with ASan + UBSan; any finding aborts.
if(ROOKWATCHD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# ROOKWATCHD_TSAN builds everything with ThreadSanitizer, for the tests labelled
# `threads` (target threaded_tests; scripts/test runs them with tests/tsan.supp). TSan
# cannot share a process with ASan, and the fuzzers are built with ASan, so it stands
# alone. -O1 keeps the run fast enough for the whole-daemon tests while frame pointers
# and -g keep both stacks of a report readable.
option(ROOKWATCHD_TSAN "Build with ThreadSanitizer (needs clang)" OFF)
if(ROOKWATCHD_TSAN)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ROOKWATCHD_TSAN needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(ROOKWATCHD_SANITIZE OR ROOKWATCHD_FUZZ)
    message(FATAL_ERROR "ROOKWATCHD_TSAN cannot be combined with ROOKWATCHD_SANITIZE or "
                        "ROOKWATCHD_FUZZ: ThreadSanitizer and AddressSanitizer exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -O1 -g -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# LeakSanitizer runs wherever AddressSanitizer does: in this build and in the fuzz build
# (cmake/Fuzz.cmake). Libraries that hold memory on purpose until exit link their hooks
# for it then.
if(ROOKWATCHD_SANITIZE OR ROOKWATCHD_FUZZ)
  set(ROOKWATCHD_LEAK_CHECKED ON)
else()
  set(ROOKWATCHD_LEAK_CHECKED OFF)
endif()
