# Every library comes from the distribution (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(PYTHON3 REQUIRED IMPORTED_TARGET python3-embed)
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)

# Templates reproduce the str.format and repr of the interpreter the daemon embeds, so
# the character tables of src/common/utf8.cpp are those of its Unicode version: 14.0.0
# for Debian 12's Python 3.11, 15.1.0 for Debian 13's Python 3.13. The interpreter of
# the same version beside the embedded library tells which.
pkg_get_variable(PYTHON3_PREFIX python3-embed prefix)
find_program(ROOKWATCHD_PYTHON NAMES python${PYTHON3_VERSION}
             HINTS ${PYTHON3_PREFIX}/bin NO_DEFAULT_PATH)
find_program(ROOKWATCHD_PYTHON NAMES python${PYTHON3_VERSION} REQUIRED)
execute_process(
  COMMAND ${ROOKWATCHD_PYTHON} -c "import unicodedata; print(unicodedata.unidata_version)"
  OUTPUT_VARIABLE ROOKWATCHD_UNICODE_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
set(ROOKWATCHD_UNICODE_TABLES
    ${PROJECT_SOURCE_DIR}/src/common/unicode_tables/${ROOKWATCHD_UNICODE_VERSION}.inc)
if(NOT EXISTS ${ROOKWATCHD_UNICODE_TABLES})
  message(FATAL_ERROR
    "No character tables for Unicode ${ROOKWATCHD_UNICODE_VERSION}, the version of "
    "${ROOKWATCHD_PYTHON}: make them with "
    "'${ROOKWATCHD_PYTHON} scripts/gen_unicode_tables.py --write'")
endif()
message(STATUS "Unicode tables: ${ROOKWATCHD_UNICODE_VERSION} (${ROOKWATCHD_PYTHON})")

# The process allocator of the daemon and the benchmarks. Evaluating a response makes
# and frees tens of small blocks per result (records, their strings, replies); mimalloc
# serves them at a fraction of the C library's cost (bench/evaluation_bench). Off in the
# sanitizer and fuzz builds, whose runtimes bring allocators of their own. Link
# rw_allocator into an executable to give it this allocator.
option(ROOKWATCHD_MIMALLOC "Link mimalloc as the allocator of the daemon and the benchmarks" ON)
add_library(rw_allocator INTERFACE)
if(ROOKWATCHD_MIMALLOC AND NOT (ROOKWATCHD_SANITIZE OR ROOKWATCHD_TSAN OR ROOKWATCHD_FUZZ))
  # Debian 12 has mimalloc 2, Debian 13 mimalloc 3. The version file of each accepts only
  # its own major version, so the lowest one is checked here instead.
  find_package(mimalloc REQUIRED)
  if(mimalloc_VERSION VERSION_LESS 2.0)
    message(FATAL_ERROR "mimalloc 2.0 or later needed, found ${mimalloc_VERSION}")
  endif()
  target_link_libraries(rw_allocator INTERFACE mimalloc)
  target_compile_definitions(rw_allocator INTERFACE ROOKWATCHD_MIMALLOC=1
                                                    ROOKWATCHD_MIMALLOC_MAJOR=${mimalloc_VERSION_MAJOR})
endif()
