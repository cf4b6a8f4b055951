# Install rules and the CMake package, so a host project can
#   find_package(AmbulaAlgorithms) and link AmbulaAlgorithms::AmbulaAlgorithms.
include(CMakePackageConfigHelpers)

install(TARGETS AmbulaAlgorithms ambula_headers
  EXPORT AmbulaAlgorithmsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(_layer kv ux core mapping data win)
  if(EXISTS "${PROJECT_SOURCE_DIR}/platform/${_layer}/include")
    install(DIRECTORY platform/${_layer}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endif()
endforeach()

set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/AmbulaAlgorithms)
install(EXPORT AmbulaAlgorithmsTargets NAMESPACE AmbulaAlgorithms:: DESTINATION ${_cmake_dir})
configure_package_config_file(cmake/AmbulaAlgorithmsConfig.cmake.in
  "${PROJECT_BINARY_DIR}/AmbulaAlgorithmsConfig.cmake" INSTALL_DESTINATION ${_cmake_dir})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/AmbulaAlgorithmsConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/AmbulaAlgorithmsConfig.cmake"
              "${PROJECT_BINARY_DIR}/AmbulaAlgorithmsConfigVersion.cmake"
        DESTINATION ${_cmake_dir})
