# PRODUCT_EXE: the absolute path of the product executable that the race
# program starts, fixed at configure time. By default the stand-in built here:
# standin/drovel under the build tree, and for the Windows build that file's
# Windows path as Wine sees it.

set(RACE_STANDIN_DIR ${CMAKE_BINARY_DIR}/standin)
set(RACE_STANDIN_PATH ${RACE_STANDIN_DIR}/drovel${CMAKE_EXECUTABLE_SUFFIX})

if(WIN32 AND CMAKE_CROSSCOMPILING)
  find_program(RACE_WINEPATH winepath REQUIRED)
  execute_process(COMMAND ${RACE_WINEPATH} -w ${RACE_STANDIN_PATH}
                  OUTPUT_VARIABLE _standin_native OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR _standin_native STREQUAL "")
    message(FATAL_ERROR "winepath could not translate ${RACE_STANDIN_PATH}")
  endif()
  set(RACE_STANDIN_NATIVE_PATH "${_standin_native}")
else()
  set(RACE_STANDIN_NATIVE_PATH "${RACE_STANDIN_PATH}")
endif()

set(PRODUCT_EXE "${RACE_STANDIN_NATIVE_PATH}" CACHE STRING
    "Absolute path of the product executable (default: the stand-in built here)")
if(PRODUCT_EXE STREQUAL "")
  message(FATAL_ERROR "PRODUCT_EXE must not be empty")
endif()
set(RACE_PRODUCT_IS_STANDIN OFF)
if(PRODUCT_EXE STREQUAL RACE_STANDIN_NATIVE_PATH)
  set(RACE_PRODUCT_IS_STANDIN ON)
endif()
message(STATUS "PRODUCT_EXE: ${PRODUCT_EXE}")

# product_config: the compile definition behind support/product/product_exe.h.
add_library(product_config INTERFACE)
target_compile_definitions(product_config INTERFACE "RACE_PRODUCT_EXE=\"${PRODUCT_EXE}\"")
