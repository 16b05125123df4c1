# Debian packages with CPack (`cpack -G DEB` in the build directory): the run-time library
# (libkavra0), the development files (libkavra-dev: headers, the libkavra.so link, kavra.pc,
# the CMake package) and the tools (kavra-tools: the kavra command and its man pages). Each
# install() rule names its component: library, development or tools.
set(CPACK_PACKAGE_NAME kavra)
set(CPACK_PACKAGE_VENDOR "kavra")
set(CPACK_PACKAGE_CONTACT "kavra maintainers <kavra@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "service advertisement, discovery and remote service objects for distributed batch processing")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL library development tools)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Run-time dependencies from the libraries the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libkavra.so.0 itself is found in the build tree; the tools depend on its package by component.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libkavra${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_RECOMMENDS "avahi-daemon, dbus")
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "kavra run-time library: services find one another over DNS-SD, UDP multicast or local D-Bus notifications and work with one another as remote objects")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkavra-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libpugixml-dev, liburiparser-dev, uuid-dev, libsystemd-dev, libavahi-client-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "kavra development files: headers, pkg-config file and CMake package (find_package(kavra))")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kavra-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_TOOLS_DEPENDS library)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "kavra command: browse, status, query and advertise the services of a network")

include(CPack)
