# The Debian package: `cpack -G DEB` in the build directory writes
# trelvix_<version>_<arch>.deb (the version is the CMake project's).
#
# Library dependencies come from dpkg-shlibdeps; libcap2-bin is needed by the
# postinst, which gives the binary cap_net_raw+ep. The copyright file and the
# changelog (compressed with gzip -9n, like the man pages) are installed into
# the documentation directory by every install, packaged or not.

set(TRELVIX_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
configure_file(${TRELVIX_DEBIAN_DIR}/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${GZIP} -9n -c ${PROJECT_BINARY_DIR}/debian/changelog > ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
  VERBATIM)
add_custom_target(trelvix_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${TRELVIX_DEBIAN_DIR}/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trelvix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "trelvix maintainers <maintainers@users.noreply.c-seed-ac044dc8.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network diagnostics: echo, ARP, path MTU and clock offset probes")
set(CPACK_PACKAGE_DESCRIPTION
  "One command with four subcommands: ping sends ICMP echo requests over IPv4\n"
  "or IPv6 and reports round-trip times and loss; arping finds the stations\n"
  "answering ARP for an address, or detects duplicate addresses; tracepath\n"
  "traces the path hop by hop and discovers its MTU; clockdiff measures the\n"
  "clock offset to a host with ICMP timestamps. Output is text, or JSON\n"
  "events described by a published JSON schema.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS libcap2-bin)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TRELVIX_DEBIAN_DIR}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)

# Everything an install or the package takes, without the tests:
# `cmake --build BUILD --target trelvix_dist`, then `cmake --install` or `cpack`.
add_custom_target(trelvix_dist DEPENDS trelvix trelvix_man trelvix_completions trelvix_debian_changelog)
