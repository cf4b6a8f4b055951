# Target helpers: platform layers, library areas, test suites and benchmarks.
#
# Layering: every target sees only the include folders of the targets it links. The areas'
# exported headers all live under include/ambula/<area>/, so each area gets a folder of its
# own in the build tree, inc/ambula_<area>/ambula/<area>, a symbolic link to its part of
# include/; the area's target puts only that folder on the include path of its users.
# Headers keep their "ambula/<area>/Name.h" spelling, and a header that a wrong-way include
# names is simply not found. Platform layers already keep their headers in a folder of their
# own, platform/<layer>/include/<layer>/.
include(GNUInstallDirs)

# Third-party libraries an area whose code is still growing may call (all Debian packages).
set(AMBULA_AREA_LIBRARIES
  Eigen3::Eigen Ceres::ceres TBB::tbb nlohmann_json::nlohmann_json JsonCpp::JsonCpp
  nanoflann::nanoflann flatbuffers::flatbuffers Boost::graph
  opencv_core opencv_imgproc opencv_imgcodecs Threads::Threads)
# The same for the platform stand-ins that are still growing (workspace, SLAM engine, scans).
set(AMBULA_PLATFORM_LIBRARIES
  Eigen3::Eigen Ceres::ceres TBB::tbb nlohmann_json::nlohmann_json JsonCpp::JsonCpp Boost::graph nanoflann::nanoflann
  opencv_core opencv_imgproc opencv_imgcodecs Threads::Threads)

set(AMBULA_INCLUDE_ROOT "${PROJECT_BINARY_DIR}/inc")

# _ambula_expose(<target> <scope> <path-below-root> <source>)
# Makes <source> (a file or folder) visible to <target>'s users as <path-below-root> through
# a symbolic link in the target's own include folder. A folder that does not exist yet is
# linked all the same: headers added to it later are seen without a new configure.
function(_ambula_expose target scope relative source)
  set(_root "${AMBULA_INCLUDE_ROOT}/${target}")
  set(_link "${_root}/${relative}")
  get_filename_component(_parent "${_link}" DIRECTORY)
  file(MAKE_DIRECTORY "${_parent}")
  set(_current "")
  if(IS_SYMLINK "${_link}")
    file(READ_SYMLINK "${_link}" _current)
  endif()
  if(NOT _current STREQUAL source)
    file(REMOVE "${_link}")
    file(CREATE_LINK "${source}" "${_link}" SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} "$<BUILD_INTERFACE:${_root}>")
endfunction()

# _ambula_library(<target> <directory> <out-var>)
# A static library from the sources in <directory> (recursively), or, while the directory
# holds no source yet, an interface library that still carries the headers and links. <out-var>
# is set to the scope of the target's own usage requirements (PUBLIC or INTERFACE).
function(_ambula_library target directory out_scope)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${directory}/*.cpp")
  list(FILTER _sources EXCLUDE REGEX "/LibraryEntry\\.cpp$")
  if(_sources)
    add_library(${target} STATIC ${_sources})
    ambula_target_warnings(${target})
    set_property(GLOBAL APPEND PROPERTY AMBULA_ARCHIVES_PROPERTY ${target})
    set(${out_scope} PUBLIC PARENT_SCOPE)
  else()
    add_library(${target} INTERFACE)
    set(${out_scope} INTERFACE PARENT_SCOPE)
  endif()
  set_property(GLOBAL APPEND PROPERTY AMBULA_ALL_AREAS_PROPERTY ${target})
endfunction()

# ambula_add_platform(<layer> [DEPENDS <targets>...] [LIBRARIES <third-party targets>...])
# Sources and private headers: platform/<layer>/src; exported headers: platform/<layer>/include/<layer>.
function(ambula_add_platform layer)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LIBRARIES" ${ARGN})
  set(_target ambula_platform_${layer})
  set(_dir "${PROJECT_SOURCE_DIR}/platform/${layer}")
  _ambula_library(${_target} "${_dir}/src" _scope)
  target_include_directories(${_target} ${_scope} "$<BUILD_INTERFACE:${_dir}/include>")
  if(_scope STREQUAL "PUBLIC")
    target_include_directories(${_target} PRIVATE "${_dir}/src")
  endif()
  target_link_libraries(${_target} ${_scope} ${ARG_DEPENDS} ${ARG_LIBRARIES})
  set_property(GLOBAL APPEND PROPERTY AMBULA_PLATFORM_LAYERS_PROPERTY ${layer})
endfunction()

# ambula_add_area(<area> [DEPENDS <targets>...] [LIBRARIES <third-party targets>...])
# Sources and private headers: <area>/; exported headers: include/ambula/<area>/.
# Also defines ambula_<area>_private, which tests link to reach the private headers as
# "<area>/Name.h".
function(ambula_add_area area)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LIBRARIES" ${ARGN})
  set(_target ambula_${area})
  set(_dir "${PROJECT_SOURCE_DIR}/${area}")
  _ambula_library(${_target} "${_dir}" _scope)
  _ambula_expose(${_target} ${_scope} "ambula/${area}" "${PROJECT_SOURCE_DIR}/include/ambula/${area}")
  if(_scope STREQUAL "PUBLIC")
    target_include_directories(${_target} PRIVATE "${_dir}")
  endif()
  target_link_libraries(${_target} ${_scope} ${ARG_DEPENDS} ${ARG_LIBRARIES})

  add_library(${_target}_private INTERFACE)
  _ambula_expose(${_target}_private INTERFACE "${area}" "${_dir}")
  target_link_libraries(${_target}_private INTERFACE ${_target})
endfunction()

# ambula_add_test_suite(<name> <directory> LINKS <targets>... [ENVIRONMENT <vars>...] [COST <n>])
# One test program per directory of tests/, discovered by ctest. COST makes ctest start the
# program's tests before cheaper ones (the long end-to-end runs first, so that they do not
# trail at the end of a parallel run).
function(ambula_add_test_suite name directory)
  cmake_parse_arguments(ARG "" "COST" "LINKS;ENVIRONMENT" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS "${directory}/*.cpp")
  if(NOT _sources)
    return()
  endif()
  set(_properties "")
  if(ARG_COST)
    list(APPEND _properties COST ${ARG_COST})
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND _properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  add_executable(ambula_tests_${name} ${_sources})
  ambula_target_warnings(ambula_tests_${name})
  target_link_libraries(ambula_tests_${name} PRIVATE ${ARG_LINKS} ambula_test_support
    GTest::gmock GTest::gtest_main)
  gtest_discover_tests(ambula_tests_${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES TIMEOUT 300 LABELS "${name}" ${_properties})
endfunction()
