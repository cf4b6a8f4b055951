# Compiler set-up: ccache, sanitizers and the warning set of the project's own code.

find_program(AMBULA_CCACHE ccache)
if(AMBULA_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${AMBULA_CCACHE}")
endif()

if(AMBULA_SANITIZE)
  string(REPLACE "," ";" _ambula_sanitizers "${AMBULA_SANITIZE}")
  foreach(_s IN LISTS _ambula_sanitizers)
    if(NOT _s MATCHES "^(address|undefined|thread|leak)$")
      message(FATAL_ERROR "AMBULA_SANITIZE: unknown sanitizer '${_s}'")
    endif()
  endforeach()
  if("thread" IN_LIST _ambula_sanitizers AND "address" IN_LIST _ambula_sanitizers)
    message(FATAL_ERROR "AMBULA_SANITIZE: thread and address cannot be combined")
  endif()
  add_compile_options(-fsanitize=${AMBULA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${AMBULA_SANITIZE})
endif()

# Warnings for targets built from the project's sources. Dependencies come in through
# imported targets, whose include directories CMake passes as system headers.
function(ambula_target_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-unknown-pragmas)
  if(AMBULA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
