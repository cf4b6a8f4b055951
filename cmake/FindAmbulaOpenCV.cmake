# Debian's per-module OpenCV packages (libopencv-core-dev, -imgproc-dev, -imgcodecs-dev)
# install no OpenCVConfig.cmake; only the heavy libopencv-dev does. This module imports
# the three modules the library uses as opencv_core, opencv_imgproc and opencv_imgcodecs.

find_path(AmbulaOpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
set(_ambula_cv_vars AmbulaOpenCV_INCLUDE_DIR)
foreach(_m core imgproc imgcodecs)
  find_library(AmbulaOpenCV_${_m}_LIBRARY NAMES opencv_${_m})
  list(APPEND _ambula_cv_vars AmbulaOpenCV_${_m}_LIBRARY)
endforeach()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(AmbulaOpenCV REQUIRED_VARS ${_ambula_cv_vars})

if(AmbulaOpenCV_FOUND)
  foreach(_m core imgproc imgcodecs)
    if(NOT TARGET opencv_${_m})
      add_library(opencv_${_m} UNKNOWN IMPORTED)
      set_target_properties(opencv_${_m} PROPERTIES
        IMPORTED_LOCATION "${AmbulaOpenCV_${_m}_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${AmbulaOpenCV_INCLUDE_DIR}")
    endif()
  endforeach()
  set_property(TARGET opencv_imgproc APPEND PROPERTY INTERFACE_LINK_LIBRARIES opencv_core)
  set_property(TARGET opencv_imgcodecs APPEND PROPERTY INTERFACE_LINK_LIBRARIES opencv_imgproc)
endif()
mark_as_advanced(${_ambula_cv_vars})
