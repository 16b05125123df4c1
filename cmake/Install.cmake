# Installs the library like a Linux library: headers under include/kavra/, a CMake package
# config with the kavra::kavra target, and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS kavra EXPORT kavraTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kavra)
foreach(root Contracts Source .)
  set(dirs)
  if(root STREQUAL ".")
    set(dirs Platform)
  else()
    set(dirs ${root}/)
  endif()
  install(DIRECTORY ${dirs} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kavra
          FILES_MATCHING PATTERN "*.h")
endforeach()
install(EXPORT kavraTargets NAMESPACE kavra:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kavra)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kavraConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kavraConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kavra)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kavraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kavraConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/kavraConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kavra)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kavra.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kavra.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kavra.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
