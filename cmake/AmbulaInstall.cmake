# Install rules and the CMake package, so a host project can
#   find_package(AmbulaAlgorithms) and link AmbulaAlgorithms::AmbulaAlgorithms.
include(CMakePackageConfigHelpers)

install(TARGETS AmbulaAlgorithms
  EXPORT AmbulaAlgorithmsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The library's headers keep their folder, include/ambula/; the platform stand-ins' headers
# (kv/, ux/, core/, data/, mapping/, win/) go under include/AmbulaAlgorithms/, which the
# package puts on the consumer's include path, so their generic names clash with nothing.
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
get_property(_layers GLOBAL PROPERTY AMBULA_PLATFORM_LAYERS_PROPERTY)
foreach(_layer IN LISTS _layers)
  if(EXISTS "${PROJECT_SOURCE_DIR}/platform/${_layer}/include")
    install(DIRECTORY platform/${_layer}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/AmbulaAlgorithms)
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
