# Installation (cmake --install) and the Debian package (cpack -G DEB).
#
# Layout under the prefix:
#   bin/                      webconfigd, webcfg, webcfg-publish, webcfg-relay
#                             (when libmosquitto was found), mgrapi-sim
#   lib/                      libconfig-plugin.so, libhv-asio.so and the device
#                             library stand-ins
#   include/config-plugin/    iplugin.h, web_log.h, hv/*.h and the stand-ins'
#                             headers (a folder of their own, so that the
#                             event library layer's hv/ cannot shadow another
#                             installation of the same names)
#   lib/cmake/ConfigPlugin/   the package config for find_package(ConfigPlugin)
#   share/config-plugin/www/  the web console and the fleet page
#   share/config-plugin/webconfigd.default  example settings for the unit
#   share/config-plugin/examples/  webcfg-relay.conf.example, the relay's
#                             configuration file, commented
#   share/man/man1/           webconfigd.1, webcfg.1, mgrapi-sim.1, webcfg-relay.1,
#                             webcfg-publish.1 (a link to webcfg.1)
#                             (help2man)
#   lib/systemd/system/       webconfigd.service
#
# The libraries always go to lib/ (not a multiarch folder): webconfigd looks
# for its plug-in at ../lib/libconfig-plugin.so beside its bin folder, and
# every installed binary finds its libraries through the RPATH $ORIGIN/../lib,
# so the tree works from any prefix and can be moved as a whole.

include(CMakePackageConfigHelpers)

set(CP_INSTALL_BINDIR bin)
set(CP_INSTALL_LIBDIR lib)
set(CP_INSTALL_INCLUDEDIR include/config-plugin)
set(CP_INSTALL_CMAKEDIR ${CP_INSTALL_LIBDIR}/cmake/ConfigPlugin)
set(CP_INSTALL_WWWDIR share/config-plugin/www)

# Libraries and programs that are installed. The programs live in optional
# folders (sim, tools, host), so each is installed only when it is defined.
set(_cp_install_libs config_plugin hv lsyslog supervision alarm_names vorn mgr_api2 kvn_helpers)
set(_cp_install_programs webconfigd webcfg webcfg-publish webcfg-relay mgrapi-sim)

set(_cp_targets "")
foreach(t IN LISTS _cp_install_libs _cp_install_programs)
  if(TARGET ${t})
    list(APPEND _cp_targets ${t})
  endif()
endforeach()

# The build tree keeps its absolute RPATH (CMAKE_BUILD_RPATH); the installed
# copies get a relative one.
set_target_properties(${_cp_targets} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CP_INSTALL_LIBDIR}")

install(TARGETS ${_cp_targets}
  RUNTIME DESTINATION ${CP_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CP_INSTALL_LIBDIR} COMPONENT runtime)

# Headers: the plug-in interface and everything it includes, the event
# library layer, and the declarations of the device library stand-ins (with
# the peer directory that the plug-in exports).
install(FILES
  ${PROJECT_SOURCE_DIR}/backend2/web-core/inc/iplugin.h
  ${PROJECT_SOURCE_DIR}/backend2/web-core/inc/client_stream.h
  ${PROJECT_SOURCE_DIR}/common/include/thread_annotations.h
  ${PROJECT_SOURCE_DIR}/backend2/web-core/inc/web_log.h
  ${PROJECT_SOURCE_DIR}/ipc/include/peers.h
  DESTINATION ${CP_INSTALL_INCLUDEDIR} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/hv/include/hv
  DESTINATION ${CP_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.h")
foreach(dir lsyslog supervision alarm-names vorn mgr-api2 kvn-helpers)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/${dir}/include/
    DESTINATION ${CP_INSTALL_INCLUDEDIR} COMPONENT dev
    FILES_MATCHING PATTERN "*.h")
endforeach()

# The relay's configuration, commented, as an example to copy.
if(TARGET webcfg-relay)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/relay/webcfg-relay.conf.example
    DESTINATION share/config-plugin/examples COMPONENT runtime)
endif()

# The web console, without the package file that marks its modules.
if(EXISTS ${PROJECT_SOURCE_DIR}/web)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/
    DESTINATION ${CP_INSTALL_WWWDIR} COMPONENT runtime
    PATTERN "package.json" EXCLUDE
    PATTERN "node_modules" EXCLUDE
    PATTERN "package-lock.json" EXCLUDE)
endif()

# The systemd unit of webconfigd and an example of its settings file. The
# unit names the installed webconfigd, so it is written at install time,
# with the prefix the install or the package uses (a package's files are
# staged under DESTDIR, the prefix is where they will be). Under a prefix
# that systemd does not search (/opt/config-plugin), enable it with
# systemctl link PREFIX/lib/systemd/system/webconfigd.service.
if(TARGET webconfigd)
  set(_cp_unit ${PROJECT_BINARY_DIR}/dist/webconfigd.service)
  install(CODE "
    set(CP_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CP_INSTALL_BINDIR}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/dist/webconfigd.service.in\" \"${_cp_unit}\" @ONLY)
    " COMPONENT runtime)
  install(FILES ${_cp_unit} DESTINATION ${CP_INSTALL_LIBDIR}/systemd/system COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/webconfigd.default
    DESTINATION share/config-plugin COMPONENT runtime)
endif()

# Package config. The targets are imported by hand, not through
# install(EXPORT): the build targets carry their source include folders, and
# a consumer needs only part of their link interface (the event library
# layer's headers use the standard library alone, so Boost is not a
# dependency of the installed package). The library file names come from the
# targets, resolved at generate time.
set(CP_PACKAGE_CONFIG_DIR ${PROJECT_BINARY_DIR}/cmake/ConfigPlugin)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/config-plugin-config.cmake.in
  ${CP_PACKAGE_CONFIG_DIR}/ConfigPluginConfig.cmake.gen
  INSTALL_DESTINATION ${CP_INSTALL_CMAKEDIR}
  PATH_VARS CP_INSTALL_INCLUDEDIR CP_INSTALL_LIBDIR CP_INSTALL_BINDIR CP_INSTALL_WWWDIR)
file(GENERATE
  OUTPUT ${CP_PACKAGE_CONFIG_DIR}/ConfigPluginConfig.cmake
  INPUT ${CP_PACKAGE_CONFIG_DIR}/ConfigPluginConfig.cmake.gen)
write_basic_package_version_file(
  ${CP_PACKAGE_CONFIG_DIR}/ConfigPluginConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CP_PACKAGE_CONFIG_DIR}/ConfigPluginConfig.cmake
  ${CP_PACKAGE_CONFIG_DIR}/ConfigPluginConfigVersion.cmake
  DESTINATION ${CP_INSTALL_CMAKEDIR} COMPONENT dev)

# Debian package: cpack -G DEB in the build folder. One package with
# everything above, installed under /opt/config-plugin by default: the
# stand-ins have generic names (libhv-asio.so, liblsyslog.so) that must not land
# in /usr/lib beside the system's libraries. Another prefix:
#   cpack -G DEB -D CPACK_PACKAGING_INSTALL_PREFIX=/usr
set(CPACK_PACKAGE_NAME config-plugin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Config plug-in developers")
set(CPACK_PACKAGE_CONTACT "Config plug-in developers <config-plugin@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Configuration plug-in of the web-configuration daemon, with its host and tools")
set(CPACK_PACKAGE_DESCRIPTION
    "libconfig-plugin.so and the web-configuration daemon webconfigd that loads it, the event \
library layer libhv-asio.so, stand-ins for the device's libraries, the management service \
simulator mgrapi-sim, the command-line tools webcfg and webcfg-publish, the web console, and \
the headers and CMake package config (find_package(ConfigPlugin)) for building plug-ins.")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/config-plugin)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package carries stripped binaries; the build tree keeps the debug
# information (cmake --install --strip does the same for an install).
set(CPACK_STRIP_FILES ON)
# Runtime dependencies from the binaries' needs (dpkg-shlibdeps); the
# packaged libraries themselves are found through their RPATH. The headers
# need nlohmann/json at build time only, so it is a suggestion.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/${CP_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nlohmann-json3-dev, cmake")
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
include(CPack)
