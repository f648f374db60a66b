# Installation layout and the Debian package (cpack -G DEB).
#
# `cmake --install` installs under CMAKE_INSTALL_PREFIX; the Debian package always
# installs under /usr, whatever the build directory's prefix: a package must never
# put files under /usr/local. The systemd unit names the installed programs by their
# full paths, so it is written at install time, for the prefix in force then. The
# configuration directory does not follow the prefix.

include(GNUInstallDirs)

set(TARNVALE_CONFDIR /etc/tarnvale CACHE PATH "Directory of tarnvale.conf")
set(TARNVALE_PACKAGE_PREFIX /usr)
# The maintainer scripts belong to the package only.
set(TARNVALE_SBINDIR ${TARNVALE_PACKAGE_PREFIX}/${CMAKE_INSTALL_SBINDIR})
set(TARNVALE_DATADIR ${CMAKE_INSTALL_DATADIR}/tarnvale)
set(pkg ${CMAKE_BINARY_DIR}/packaging)

# The version the daemon announces is the package version: one place, src/version.h,
# read again whenever it changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/version.h)
file(STRINGS ${CMAKE_SOURCE_DIR}/src/version.h version_line REGEX "TARNVALE_VERSION\\[\\] = ")
string(REGEX MATCH "[0-9][0-9.]*" TARNVALE_VERSION "${version_line}")
if(NOT TARNVALE_VERSION)
  message(FATAL_ERROR "no TARNVALE_VERSION in src/version.h")
endif()

# The Debian changelog's newest entry is the version being packaged: a version bump
# without its entry stops here, not in a package whose history ends a release early.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog changelog_top LIMIT_COUNT 1)
string(REGEX MATCH "^tarnvale \\(([^)]*)\\)" changelog_top "${changelog_top}")
if(NOT CMAKE_MATCH_1 STREQUAL TARNVALE_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog begins with version '${CMAKE_MATCH_1}', "
                      "src/version.h says ${TARNVALE_VERSION}: add an entry for it")
endif()
file(MAKE_DIRECTORY ${pkg})
# The package is built from this tree, a native package, so its changelog is
# changelog.gz (changelog.Debian.gz belongs beside an upstream one). Compressed
# without a name or time stamp, so that the same source gives the same bytes.
execute_process(COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/debian/changelog
                OUTPUT_FILE ${pkg}/changelog.gz RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip failed on packaging/debian/changelog")
endif()

# The wrapper looks for the configuration in the configured directory.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/conf/tarnvale.sh)
file(READ ${CMAKE_SOURCE_DIR}/conf/tarnvale.sh wrapper)
string(REPLACE "DEFAULT_CONF=/etc/tarnvale/" "DEFAULT_CONF=${TARNVALE_CONFDIR}/" wrapper "${wrapper}")
file(WRITE ${pkg}/tarnvale.sh "${wrapper}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/logrotate ${pkg}/logrotate @ONLY)
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${script}.in ${pkg}/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()

install(TARGETS tarnvale tarnvale-configtest RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(PROGRAMS ${pkg}/tarnvale.sh DESTINATION ${CMAKE_INSTALL_SBINDIR})
# conf/tarnvale.conf serves runs from the source tree (relative paths, a log in /tmp);
# an installation starts from the single-site example, which names installed paths.
install(FILES ${CMAKE_SOURCE_DIR}/conf/examples/single.conf DESTINATION ${TARNVALE_CONFDIR}
        RENAME tarnvale.conf)
install(FILES ${pkg}/logrotate DESTINATION /etc/logrotate.d RENAME tarnvale)
install(FILES ${CMAKE_SOURCE_DIR}/conf/block.html ${CMAKE_SOURCE_DIR}/conf/errorpage.html
        DESTINATION ${TARNVALE_DATADIR})
install(CODE "
  set(TARNVALE_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  set(TARNVALE_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  set(TARNVALE_CONFDIR \"${TARNVALE_CONFDIR}\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/tarnvale.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(${CMAKE_SOURCE_DIR}/packaging/tarnvale.service.in \"\${unit}\" @ONLY)
")
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
              ${pkg}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tarnvale)

# The manual pages: written once in roff under doc/, the directive reference drawn
# from the reader's table by tarnvale-manpage.
set(TARNVALE_MANPAGES tarnvale.8 tarnvale.conf.5)
set(man_outputs)
foreach(page ${TARNVALE_MANPAGES})
  # Installed compressed, as man expects them; the plain page stays for the tests.
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page} ${CMAKE_BINARY_DIR}/man/${page}.gz
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND tarnvale-manpage ${CMAKE_SOURCE_DIR}/doc/${page}.in
                             ${CMAKE_BINARY_DIR}/man/${page}
                     COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/man/${page}
                     DEPENDS tarnvale-manpage ${CMAKE_SOURCE_DIR}/doc/${page}.in
                     VERBATIM)
  list(APPEND man_outputs ${CMAKE_BINARY_DIR}/man/${page})
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${CMAKE_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
# tarnvale(8) documents the wrapper and the checker too.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
foreach(program tarnvale.sh tarnvale-configtest)
  file(CREATE_LINK tarnvale.8.gz ${CMAKE_BINARY_DIR}/man/${program}.8.gz SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/man/${program}.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endforeach()
add_custom_target(manpages ALL DEPENDS ${man_outputs})
if(TARGET e2e_manpage_test)
  add_dependencies(e2e_manpage_test manpages)
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/conf/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        FILES_MATCHING PATTERN "*.conf")

set(CPACK_PACKAGE_NAME tarnvale)
set(CPACK_PACKAGE_VERSION ${TARNVALE_VERSION})
set(CPACK_PACKAGE_VENDOR "tarnvale")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web application firewall working as a reverse HTTP proxy")
set(CPACK_PACKAGING_INSTALL_PREFIX ${TARNVALE_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tarnvale maintainers <maintainers@tarnvale.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tarnvale stands between HTTP clients and web servers. It inspects every request\n"
    "for SQL injection, cross-site scripting, probes for script and backup files,\n"
    "forbidden methods and web-shell uploads, redirects attacks to a block page and\n"
    "logs them, and forwards the rest to the configured web servers.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
# postinst creates the system user with adduser; the libraries come after.
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libc6, libstdc++6, libgcc-s1, libpcre2-8-0, libssl3")
endif()
# The configuration is the operator's: upgrades keep their changes, purge removes it.
file(WRITE ${pkg}/debian/conffiles "${TARNVALE_CONFDIR}/tarnvale.conf\n/etc/logrotate.d/tarnvale\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg}/debian/postinst ${pkg}/debian/prerm ${pkg}/debian/postrm
    ${pkg}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
