# The Debian package, made by CPack's DEB generator from the installation (`make deb`). Its
# Depends come from the programs' shared libraries (dpkg-shlibdeps) plus what the programs load
# or run without linking it. The maintainer script creates the system user of the system unit
# and changes nothing else: no unit is enabled or started.
set(TAV847_PACKAGE_MAINTAINER "TAV847 developers <packages@tav847.org>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tav847)
set(CPACK_PACKAGE_VENDOR TAV847)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "data collection from flow computers and metering instruments")
set(CPACK_PACKAGE_DESCRIPTION
    "TAV847 collects readings from metering computers (the TAV-913 family,
TAV-914.R, TAV-951, level meter 936) on serial lines, directly (RS-232C,
RS-485) or through dial-up modems, decodes their data blocks into values
and running totals, and serves them to supervisory software as an OPC
Data Access 2.0 server carried over D-Bus.

The package holds the server TAV847, the configuration tool TAV847Set, an
instrument simulator (tav847-sim), an OPC client for the command line
(tav847-opc) and a diagnostics tool (tav847-diag), with systemd units for
a user service and a system service. Nothing is enabled or started when
the package is installed.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAV847_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser: the maintainer script; dbus: the buses; the SQLite driver is a Qt plugin.
set(depends "adduser, dbus, libqt6sql6-sqlite")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
# The session bus of user services (systemctl --user). Node.js only for the OPC UA gateway,
# which needs a newer one than Debian 12 ships (NodeSource's, for example): the server and the
# configuration tool install and run without it, and the gateway says what is missing.
set(recommends "dbus-user-session")
if(TAV847_WITH_OPCUA)
    string(APPEND recommends ", ${TAV847_NODEJS_DEPENDS}")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${recommends}")

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
