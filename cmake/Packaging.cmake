# Install layout and the Debian package.
#
#   cmake --install build [--prefix DIR]      binary, man page, unit, samples, /etc files
#   cd build && cpack -G DEB                  rookwatchd_<version>_<arch>.deb (prefix /usr)
#
# The unit names the binary and its configuration by absolute path, so it is written at
# install time for the prefix actually installed to (cpack installs with /usr whatever
# the build was configured with). The files under /etc are the operator's: an install
# over an existing one keeps it; in the package they are conffiles.
include(GNUInstallDirs)

# Installing and packaging take what is built: cpack does not build every test first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(rw_packaging ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS rookwatchd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian ships manual pages compressed, without a time stamp in the gzip header.
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/rookwatchd.8.gz
  COMMAND ${GZIP_PROGRAM} -9nc ${rw_packaging}/rookwatchd.8 > ${CMAKE_BINARY_DIR}/rookwatchd.8.gz
  DEPENDS ${rw_packaging}/rookwatchd.8
  VERBATIM)
add_custom_target(rookwatchd_man ALL DEPENDS ${CMAKE_BINARY_DIR}/rookwatchd.8.gz)
install(FILES ${CMAKE_BINARY_DIR}/rookwatchd.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

install(DIRECTORY ${rw_packaging}/sample-rules/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/rookwatchd/sample-rules
        FILES_MATCHING PATTERN "*.json")
install(FILES ${rw_packaging}/rookwatchd.conf.example ${rw_packaging}/rookwatchd.default
              ${rw_packaging}/prometheus.yml ${rw_packaging}/prometheus-rules.yml
              ${rw_packaging}/alertmanager-route.yml ${rw_packaging}/rookwatchd-credentials.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Configuration files go to /etc for the prefix /usr (and for the package), else to
# <prefix>/etc, the place GNU tools look for them under a private prefix.
set(rw_install_code [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(rw_etc "/etc")
  else()
    set(rw_etc "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
  set(rw_src "@rw_packaging@")

  function(rw_install_config source destination permissions)
    set(target "$ENV{DESTDIR}${destination}")
    if(EXISTS "${target}")
      message(STATUS "Keeping existing: ${target}")
      return()
    endif()
    message(STATUS "Installing: ${target}")
    get_filename_component(dir "${target}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(COPY_FILE "${source}" "${target}")
    file(CHMOD "${target}" PERMISSIONS ${permissions})
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}")
    set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
  endfunction()

  rw_install_config("${rw_src}/rookwatchd.conf.example" "${rw_etc}/rookwatchd/rookwatchd.conf"
                    "OWNER_READ;OWNER_WRITE;GROUP_READ;WORLD_READ")
  rw_install_config("${rw_src}/rookwatchd.default" "${rw_etc}/default/rookwatchd"
                    "OWNER_READ;OWNER_WRITE")

  file(READ "${rw_src}/rookwatchd.service" unit)
  string(REPLACE "/usr/bin/rookwatchd" "${CMAKE_INSTALL_PREFIX}/bin/rookwatchd" unit "${unit}")
  string(REPLACE "/etc/" "${rw_etc}/" unit "${unit}")
  set(unit_file "${CMAKE_INSTALL_PREFIX}/lib/systemd/system/rookwatchd.service")
  message(STATUS "Installing: $ENV{DESTDIR}${unit_file}")
  file(WRITE "$ENV{DESTDIR}${unit_file}" "${unit}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit_file}")
]])
string(CONFIGURE "${rw_install_code}" rw_install_code @ONLY)
install(CODE "${rw_install_code}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rookwatchd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# A placeholder: a package for distribution gets -DCPACK_PACKAGE_CONTACT="name <address>".
if(NOT CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT "rookwatchd maintainers <rookwatchd@localhost>")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "log-query alerting daemon")
set(CPACK_PACKAGE_DESCRIPTION
    "rookwatchd runs alert rules kept in Redis as searches against a search service,\n"
    "tracks the status of every host and object in Redis and sends an alert record\n"
    "over TLS whenever one appears or changes.")
list(JOIN CPACK_PACKAGE_DESCRIPTION "" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)
# The maintainer scripts call deb-systemd-helper.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "redis-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${rw_packaging}/debian/conffiles ${rw_packaging}/debian/postinst ${rw_packaging}/debian/prerm
    ${rw_packaging}/debian/postrm)
include(CPack)
