# Target helpers: platform layers, library areas, test suites and benchmarks.
include(GNUInstallDirs)

# Libraries every area may call (all from Debian packages).
set(AMBULA_AREA_LIBRARIES
  ambula_headers Eigen3::Eigen Ceres::ceres TBB::tbb nlohmann_json::nlohmann_json
  JsonCpp::JsonCpp nanoflann::nanoflann flatbuffers::flatbuffers Boost::graph
  opencv_core opencv_imgproc opencv_imgcodecs Threads::Threads ${CMAKE_DL_LIBS})

# A static library target from the sources in DIRECTORY (recursively). A directory that
# holds no source yet gets an empty translation unit, so later work only adds files.
function(_ambula_static_library target directory)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${directory}/*.cpp")
  list(FILTER _sources EXCLUDE REGEX "/LibraryEntry\\.cpp$")
  if(NOT _sources)
    set(_empty "${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp")
    file(WRITE "${_empty}" "// ${target} has no sources yet.\n")
    set(_sources "${_empty}")
  endif()
  add_library(${target} STATIC ${_sources})
  ambula_target_warnings(${target})
  set_property(GLOBAL APPEND PROPERTY AMBULA_ALL_AREAS_PROPERTY ${target})
endfunction()

# ambula_add_platform(<layer> [DEPENDS <targets>...])
# Sources: platform/<layer>/src; exported headers: platform/<layer>/include/<layer>.
function(ambula_add_platform layer)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  set(_dir "${PROJECT_SOURCE_DIR}/platform/${layer}")
  _ambula_static_library(ambula_platform_${layer} "${_dir}/src")
  target_include_directories(ambula_platform_${layer}
    PUBLIC "${_dir}/include" PRIVATE "${_dir}/src")
  target_link_libraries(ambula_platform_${layer} PUBLIC ${ARG_DEPENDS} ${AMBULA_AREA_LIBRARIES})
  set_property(GLOBAL APPEND PROPERTY AMBULA_PLATFORM_INCLUDE_DIRS_PROPERTY "${_dir}/include")
endfunction()

# ambula_add_area(<area> [DEPENDS <targets>...])
# Sources: <area>/ (private headers beside them); exported headers: include/ambula/<area>.
function(ambula_add_area area)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  _ambula_static_library(ambula_${area} "${PROJECT_SOURCE_DIR}/${area}")
  target_include_directories(ambula_${area} PRIVATE "${PROJECT_SOURCE_DIR}/${area}")
  target_link_libraries(ambula_${area} PUBLIC ${ARG_DEPENDS} ${AMBULA_AREA_LIBRARIES})
endfunction()

# ambula_add_test_suite(<name> <directory> LINKS <targets>...)
# One test program per directory of tests/, discovered by ctest.
function(ambula_add_test_suite name directory)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS "${directory}/*.cpp")
  if(NOT _sources)
    return()
  endif()
  add_executable(ambula_tests_${name} ${_sources})
  ambula_target_warnings(ambula_tests_${name})
  target_link_libraries(ambula_tests_${name} PRIVATE ${ARG_LINKS} ambula_test_support
    GTest::gmock GTest::gtest_main)
  gtest_discover_tests(ambula_tests_${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES TIMEOUT 300 LABELS "${name}")
endfunction()
