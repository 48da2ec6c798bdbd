# Whether src/scripting may read and set the dict tables of the embedded interpreter in
# place (src/scripting/dict_entries.h). Their layout is not public API: it is built only
# where the interpreter's own header compiles it and the interpreter is a version the
# code was checked against (3.11); everywhere else, and with
# -DROOKWATCHD_PYTHON_PUBLIC_API_ONLY=ON (one of scripts/test's builds), the dict API
# alone fills and reads the dicts. Sets ROOKWATCHD_DICT_TABLES to 1 or 0.
option(ROOKWATCHD_PYTHON_PUBLIC_API_ONLY
       "Use only the public C API of the embedded Python, never its dict tables" OFF)

set(ROOKWATCHD_DICT_TABLES 0)
if(NOT ROOKWATCHD_PYTHON_PUBLIC_API_ONLY)
  include(CheckCXXSourceCompiles)
  include(CMakePushCheckState)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_INCLUDES ${PYTHON3_INCLUDE_DIRS})
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([[
#include <Python.h>
#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error dict tables checked on Python 3.11 only
#endif
#define Py_BUILD_CORE 1
#include <internal/pycore_dict.h>
int main() {
  PyDictObject dict{};
  PyDictKeysObject* keys = dict.ma_keys;
  PyDictUnicodeEntry entry{};
  return static_cast<int>(dict.ma_version_tag) + (keys == nullptr) +
         (entry.me_key == nullptr) + static_cast<int>(DICT_KEYS_UNICODE);
}
]] ROOKWATCHD_DICT_TABLES_COMPILE)
  cmake_pop_check_state()
  if(ROOKWATCHD_DICT_TABLES_COMPILE)
    set(ROOKWATCHD_DICT_TABLES 1)
  endif()
endif()
if(ROOKWATCHD_DICT_TABLES)
  message(STATUS "Python dict tables: read in place (Python ${PYTHON3_VERSION})")
else()
  message(STATUS "Python dict tables: public dict API only (Python ${PYTHON3_VERSION})")
endif()
