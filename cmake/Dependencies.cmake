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

# The process allocator of the daemon and the benchmarks. Evaluating a response makes
# and frees tens of small blocks per result (records, their strings, replies); mimalloc
# serves them at a fraction of the C library's cost (bench/evaluation_bench). Off in the
# sanitizer and fuzz builds, whose runtimes bring allocators of their own. Link
# rw_allocator into an executable to give it this allocator.
option(ROOKWATCHD_MIMALLOC "Link mimalloc as the allocator of the daemon and the benchmarks" ON)
add_library(rw_allocator INTERFACE)
if(ROOKWATCHD_MIMALLOC AND NOT (ROOKWATCHD_SANITIZE OR ROOKWATCHD_TSAN OR ROOKWATCHD_FUZZ))
  find_package(mimalloc 2.0 REQUIRED)
  target_link_libraries(rw_allocator INTERFACE mimalloc)
  target_compile_definitions(rw_allocator INTERFACE ROOKWATCHD_MIMALLOC=1)
endif()
