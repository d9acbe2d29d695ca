# The .tmh file of each driver source. The WDK's WPP preprocessor writes "<source name>.tmh"
# from the trace configuration (common/trace.h) and the source's trace calls, and the source
# includes it after its other includes. Where no WPP preprocessor runs, each is a stub that
# includes one of two headers of the stand-in:
#   platform/wpp.h      tracing and the in-flight recorder, for the Linux build;
#   platform/wppdecl.h  only the declarations a generated file gives its source, with nothing
#                       behind them and no standard-library header: for compiling the driver
#                       sources against the real kernel headers.
# The build writes both flavours, into <build>/tmh/standin and <build>/tmh/declarations. Run as
# a script it writes one flavour for the driver folders' sources into any folder:
#   cmake -DPDC_TMH_DIR=<folder> -DPDC_TMH_HEADER=platform/wppdecl.h -P cmake/tmh.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()
set(PDC_TMH_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
get_filename_component(PDC_TMH_ROOT ${PDC_TMH_ROOT} ABSOLUTE)

# Writes DIR/<name>.tmh for each source, each including HEADER, and removes the stubs of
# sources that are gone. Two sources of one name would share one .tmh (WPP writes them all
# into one folder too), so that is refused.
function(pdc_write_tmh dir header)
  set(names "")
  foreach(source ${ARGN})
    get_filename_component(name ${source} NAME_WLE)
    if(name IN_LIST names)
      message(FATAL_ERROR "two driver sources are named ${name}: their .tmh files would be one")
    endif()
    list(APPEND names ${name})
    file(RELATIVE_PATH relative ${PDC_TMH_ROOT} ${source})
    file(CONFIGURE OUTPUT ${dir}/${name}.tmh CONTENT
"// ${name}.tmh of ${relative}, written by the build (cmake/tmh.cmake) where no WPP preprocessor
// runs: the stand-in's ${header}.
#include \"${header}\"
" @ONLY)
  endforeach()
  file(GLOB written ${dir}/*.tmh)
  foreach(stub ${written})
    get_filename_component(name ${stub} NAME_WLE)
    if(NOT name IN_LIST names)
      file(REMOVE ${stub})
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT PDC_TMH_DIR OR NOT PDC_TMH_HEADER)
    message(FATAL_ERROR "usage: cmake -DPDC_TMH_DIR=<folder> -DPDC_TMH_HEADER=<header> -P cmake/tmh.cmake")
  endif()
  set(sources "")
  foreach(folder chip mailbox ucm driver control common)
    file(GLOB found ${PDC_TMH_ROOT}/${folder}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  get_filename_component(dir ${PDC_TMH_DIR} ABSOLUTE)
  pdc_write_tmh(${dir} ${PDC_TMH_HEADER} ${sources})
endif()
