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

set(_flags "")
if(SANITIZE)
  set(_flags "-fsanitize=${SANITIZE}")
endif()
run("${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${_prefix}" "-DCMAKE_CXX_FLAGS=${_flags}" -DCMAKE_BUILD_TYPE=Release)
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/ambula_consumer")
message(STATUS "consumer project built and ran against ${_prefix}")
