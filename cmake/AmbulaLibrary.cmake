# The shared library the host loads: every area and platform layer in one object.
#
# The areas link one another, so their archives go in once, as a whole, by file; the targets
# follow so that their third-party libraries come along. The library exports its own code
# only: Ceres's archive stays internal and the version script keeps the template instances of
# the third-party and standard libraries local (see cmake/AmbulaAlgorithms.map).
get_property(AMBULA_ALL_AREAS GLOBAL PROPERTY AMBULA_ALL_AREAS_PROPERTY)
get_property(_ambula_archive_targets GLOBAL PROPERTY AMBULA_ARCHIVES_PROPERTY)
set(_ambula_archives "")
foreach(_t IN LISTS _ambula_archive_targets)
  list(APPEND _ambula_archives "$<TARGET_FILE:${_t}>")
endforeach()

set(_ambula_version_script "${PROJECT_SOURCE_DIR}/cmake/AmbulaAlgorithms.map")
add_library(AmbulaAlgorithms SHARED foundation/LibraryEntry.cpp)
add_dependencies(AmbulaAlgorithms ${_ambula_archive_targets})
target_link_libraries(AmbulaAlgorithms PRIVATE
  -Wl,--whole-archive ${_ambula_archives} -Wl,--no-whole-archive ${AMBULA_ALL_AREAS} ${CMAKE_DL_LIBS})
target_link_options(AmbulaAlgorithms PRIVATE
  "LINKER:--version-script=${_ambula_version_script}" "LINKER:--exclude-libs,libceres.a")
set_property(TARGET AmbulaAlgorithms APPEND PROPERTY LINK_DEPENDS "${_ambula_version_script}")

# What a host needs to compile and link against the installed headers: their include folders,
# Eigen and TBB (templates and containers in the headers), jsoncpp (the framework's attribute
# interface speaks Json::Value) and Ceres, whose classes appear in the
# interface (cost and loss functions, callbacks, dual numbers). The library's own copy of Ceres
# stays hidden inside it; a host that uses those classes itself (its own cost functions, or
# only their type information) links what it uses from Debian's archive.
target_include_directories(AmbulaAlgorithms INTERFACE
  "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR};${CMAKE_INSTALL_INCLUDEDIR}/AmbulaAlgorithms>")
target_link_libraries(AmbulaAlgorithms INTERFACE Eigen3::Eigen TBB::tbb JsonCpp::JsonCpp Ceres::ceres Threads::Threads)
set_target_properties(AmbulaAlgorithms PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
ambula_target_warnings(AmbulaAlgorithms)
