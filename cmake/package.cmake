# Debian packages, made by CPack from an installed tree (make deb, which
# runs scripts/deb.sh on a build folder of its own, build-deb/):
#   vldbmgr          the tool, the sqlite driver, the init files, the manual,
#                    the sample configuration and registry files
#   vldbmgr-pgsql    the PostgreSQL driver (depends on libpq)
#   vldbmgr-mysql    the MySQL/MariaDB driver (depends on MariaDB Connector/C)
#   vldbmgr-odbc     the ODBC driver (depends on unixODBC)
# Each package's library dependencies are found by dpkg-shlibdeps from what
# its files link, so an engine's client library is a dependency of its
# driver's package only.  A driver that was not built has no package.
# Every package carries its copyright file and changelog (cmake/debian/)
# when the build is configured with VL_DEB_LAYOUT.

set(VL_PACKAGE_VERSION "0.2.23~rc2")

set(CPACK_PACKAGE_NAME "vldbmgr")
set(CPACK_PACKAGE_VENDOR "Velmor")
set(CPACK_PACKAGE_CONTACT "Velmor maintainers <maintainers@velmor.invalid>")
set(CPACK_PACKAGE_VERSION "${VL_PACKAGE_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "database")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")

# Each package has a description of its own: a synopsis line, then the
# extended description in lines of at most 80 characters.  No common
# CPACK_PACKAGE_DESCRIPTION_SUMMARY is set: CPack would put it in front of
# every package's description.
set(VL_DESCRIPTION_TAIL
  "vldbmgr upgrades, checks and repairs the SQL database of the Velmor\n"
  "network-monitoring server, and runs SQL command files on it.")
string(CONCAT CPACK_DEBIAN_CORE_DESCRIPTION
  "database manager of the Velmor monitoring server\n"
  ${VL_DESCRIPTION_TAIL} "\n"
  "This package holds the tool with its SQLite driver, the initial-database\n"
  "files and a sample configuration; the drivers of the other engines come\n"
  "in packages of their own.")
string(CONCAT CPACK_DEBIAN_PGSQL_DESCRIPTION
  "PostgreSQL driver of the Velmor database manager\n"
  ${VL_DESCRIPTION_TAIL} "\n"
  "This package holds its driver for PostgreSQL databases, on libpq.")
string(CONCAT CPACK_DEBIAN_MYSQL_DESCRIPTION
  "MySQL and MariaDB driver of the Velmor database manager\n"
  ${VL_DESCRIPTION_TAIL} "\n"
  "This package holds its driver for MySQL and MariaDB databases, on MariaDB\n"
  "Connector/C.")
string(CONCAT CPACK_DEBIAN_ODBC_DESCRIPTION
  "ODBC driver of the Velmor database manager\n"
  ${VL_DESCRIPTION_TAIL} "\n"
  "This package holds its driver for databases reached through unixODBC.")

set(CPACK_DEBIAN_CORE_PACKAGE_NAME "vldbmgr")
set(CPACK_DEBIAN_CORE_PACKAGE_SUGGESTS "vldbmgr-pgsql, vldbmgr-mysql, vldbmgr-odbc")

set(VL_PACKAGE_COMPONENTS core)
foreach(driver pgsql mysql odbc)
  if(TARGET ${driver}_driver)
    string(TOUPPER ${driver} upper)
    list(APPEND VL_PACKAGE_COMPONENTS ${driver})
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME "vldbmgr-${driver}")
    set(CPACK_COMPONENT_${upper}_DEPENDS core)
  endif()
endforeach()
set(CPACK_COMPONENTS_ALL ${VL_PACKAGE_COMPONENTS})

if(VL_DEB_LAYOUT)
  # The changelog's latest entry must be this version.
  file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog VL_CHANGELOG_TOP LIMIT_COUNT 1)
  if(NOT VL_CHANGELOG_TOP MATCHES "^vldbmgr \\(${VL_PACKAGE_VERSION}\\) ")
    message(FATAL_ERROR "cmake/debian/changelog: the latest entry is not version ${VL_PACKAGE_VERSION}: ${VL_CHANGELOG_TOP}")
  endif()
  foreach(component ${VL_PACKAGE_COMPONENTS})
    if(component STREQUAL "core")
      set(docdir ${CMAKE_INSTALL_DATADIR}/doc/vldbmgr)
    else()
      set(docdir ${CMAKE_INSTALL_DATADIR}/doc/vldbmgr-${component})
    endif()
    install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${CMAKE_BINARY_DIR}/deb/changelog.gz
            DESTINATION ${docdir} COMPONENT ${component})
  endforeach()
endif()

include(CPack)
