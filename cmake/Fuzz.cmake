# ROOKWATCHD_FUZZ builds the libFuzzer targets of tests/fuzz (clang only; scripts/fuzz
# configures it). Every library is compiled with coverage instrumentation for the
# fuzzer and with ASan + UBSan, so that a memory fault, undefined behaviour or a stack
# overflow in the code under test ends the run as a finding.
option(ROOKWATCHD_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(ROOKWATCHD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ROOKWATCHD_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
