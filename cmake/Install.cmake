# Installs the library like a Linux library: headers under include/kavra/, a CMake package
# config with the kavra::kavra target, and a pkg-config file. Every rule names its package
# component (cmake/Packaging.cmake): the shared object is `library`, everything a program
# needs to build against it is `development`.
include(CMakePackageConfigHelpers)

install(TARGETS kavra EXPORT kavraTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kavra)
# The public headers alone (cmake/PublicHeaders.cmake), each under its include spelling.
foreach(header file IN ZIP_LISTS KAVRA_PUBLIC_HEADERS_SPELLED KAVRA_PUBLIC_HEADER_FILES)
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${file} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kavra/${dir} COMPONENT development)
endforeach()
install(EXPORT kavraTargets NAMESPACE kavra:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kavra
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kavraConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kavraConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kavra)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kavraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kavraConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/kavraConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kavra COMPONENT development)
# kavra.pc names the prefix it is installed to, which `cmake --install --prefix` (or a package)
# decides only at install time: the file is configured twice, now for everything else and at
# install time for the prefix.
set(KAVRA_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kavra.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kavra.pc.in @ONLY)
install(CODE "configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/kavra.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/kavra.pc\" @ONLY)"
        COMPONENT development)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kavra.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)
