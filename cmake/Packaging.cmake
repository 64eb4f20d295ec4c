# Installation: the library and its headers, pkg-config and CMake package
# files, the tools and their manual pages (tools/CMakeLists.txt).
include(CMakePackageConfigHelpers)

set(QUORVEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorvel)

# The library and its headers are installed by src/CMakeLists.txt (its
# PUBLIC_HEADER paths are relative to that directory) into this export set.
install(EXPORT quorvelTargets NAMESPACE quorvel:: DESTINATION ${QUORVEL_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quorvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quorvelConfig.cmake INSTALL_DESTINATION ${QUORVEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorvelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorvelConfig.cmake
  ${PROJECT_BINARY_DIR}/quorvelConfigVersion.cmake DESTINATION ${QUORVEL_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so that `cmake --install
# --prefix` anywhere gives a working one.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QUORVEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH rel /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  string(REGEX REPLACE "/$" "" rel "${rel}")
  set(QUORVEL_PC_PREFIX "\${pcfiledir}/${rel}")
endif()
set(QUORVEL_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
set(QUORVEL_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
if(NOT IS_ABSOLUTE "${QUORVEL_PC_LIBDIR}")
  set(QUORVEL_PC_LIBDIR "\${prefix}/${QUORVEL_PC_LIBDIR}")
endif()
if(NOT IS_ABSOLUTE "${QUORVEL_PC_INCLUDEDIR}")
  set(QUORVEL_PC_INCLUDEDIR "\${prefix}/${QUORVEL_PC_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorvel.pc.in ${PROJECT_BINARY_DIR}/quorvel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorvel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
