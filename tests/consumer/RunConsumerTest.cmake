# Installs the built library into a scratch prefix, then configures, builds and runs a
# small host project against it with find_package(AmbulaAlgorithms).
file(REMOVE_RECURSE "${WORK_DIR}")
set(_prefix "${WORK_DIR}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "command failed (${_rc}): ${ARGN}\n${_out}")
  endif()
endfunction()

run("${CMAKE_COMMAND}" --install "${AMBULA_BINARY_DIR}" --prefix "${_prefix}")

# The platform stand-ins' headers sit under the library's own folder, not at the top level.
foreach(_layer kv ux core data mapping win)
  if(EXISTS "${_prefix}/include/${_layer}")
    message(FATAL_ERROR "platform headers installed at the top level: ${_prefix}/include/${_layer}")
  endif()
endforeach()
if(NOT EXISTS "${_prefix}/include/AmbulaAlgorithms/data/TrajectoryData.h")
  message(FATAL_ERROR "platform headers missing under ${_prefix}/include/AmbulaAlgorithms")
endif()

# The library exports its own code only: no symbol of a third-party or the standard library.
file(GLOB _library "${_prefix}/lib*/libAmbulaAlgorithms.so")
execute_process(COMMAND "${NM}" -D --defined-only "${_library}" OUTPUT_VARIABLE _symbols RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT _symbols)
  message(FATAL_ERROR "cannot list the symbols of '${_library}'")
endif()
string(REGEX MATCHALL "[ \n]_Z(N|NK|T.N|GVN|ZN|ZNK)?(5ceres|5Eigen|6google|3tbb|6oneapi|8nlohmann|4Json|St)[^\n]*"
       _foreign "${_symbols}")
list(LENGTH _foreign _count)
if(_count GREATER 0)
  list(SUBLIST _foreign 0 5 _first)
  message(FATAL_ERROR "${_count} third-party symbols exported, e.g. ${_first}")
endif()

set(_flags "")
if(SANITIZE)
  set(_flags "-fsanitize=${SANITIZE}")
endif()
run("${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${_prefix}" "-DCMAKE_CXX_FLAGS=${_flags}" -DCMAKE_BUILD_TYPE=Release)
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/ambula_consumer")
message(STATUS "consumer project built and ran against ${_prefix}")
