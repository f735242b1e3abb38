# Debian packages, made by CPack from an installed tree (make deb):
#   vldbmgr          the tool, the sqlite driver, the init files, the manual
#   vldbmgr-pgsql    the PostgreSQL driver (depends on libpq)
#   vldbmgr-mysql    the MySQL/MariaDB driver (depends on MariaDB Connector/C)
#   vldbmgr-odbc     the ODBC driver (depends on unixODBC)
# Each package's library dependencies are found by dpkg-shlibdeps from what
# its files link, so an engine's client library is a dependency of its
# driver's package only.  A driver that was not built has no package.

set(CPACK_PACKAGE_NAME "vldbmgr")
set(CPACK_PACKAGE_VENDOR "Velmor")
set(CPACK_PACKAGE_CONTACT "Velmor maintainers <maintainers@velmor.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Database manager of the Velmor monitoring server")
set(CPACK_PACKAGE_DESCRIPTION "Upgrades, checks and repairs the SQL database of the Velmor network-monitoring server, and runs SQL command files on it.")
set(CPACK_PACKAGE_VERSION "0.2.23~rc2")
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

set(CPACK_DEBIAN_CORE_PACKAGE_NAME "vldbmgr")
set(CPACK_DEBIAN_CORE_PACKAGE_SUGGESTS "vldbmgr-pgsql, vldbmgr-mysql, vldbmgr-odbc")
set(CPACK_COMPONENT_CORE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}\nThis package holds the tool with its SQLite driver.")

set(VL_PACKAGE_COMPONENTS core)
foreach(driver pgsql mysql odbc)
  if(TARGET ${driver}_driver)
    string(TOUPPER ${driver} upper)
    list(APPEND VL_PACKAGE_COMPONENTS ${driver})
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME "vldbmgr-${driver}")
    set(CPACK_COMPONENT_${upper}_DEPENDS core)
  endif()
endforeach()
set(CPACK_COMPONENT_PGSQL_DESCRIPTION "PostgreSQL driver of vldbmgr")
set(CPACK_COMPONENT_MYSQL_DESCRIPTION "MySQL and MariaDB driver of vldbmgr")
set(CPACK_COMPONENT_ODBC_DESCRIPTION "ODBC driver of vldbmgr")
set(CPACK_COMPONENTS_ALL ${VL_PACKAGE_COMPONENTS})

include(CPack)
