# PRODUCT_EXE: the absolute path of the product executable that the race
# program starts, fixed at configure time. By default the stand-in built here:
# standin/drovel under the build tree, and for the Windows build that file's
# Windows path as Wine sees it.

set(RACE_STANDIN_DIR ${CMAKE_BINARY_DIR}/standin)
set(RACE_STANDIN_PATH ${RACE_STANDIN_DIR}/drovel${CMAKE_EXECUTABLE_SUFFIX})

race_native_path(RACE_STANDIN_NATIVE_PATH "${RACE_STANDIN_PATH}")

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

# product_config: a generated header with PRODUCT_EXE as a C++ string literal
# (backslashes and quotes escaped), included by support/product/product_exe.h.
race_path_header(${CMAKE_BINARY_DIR}/generated/product_exe_config.h RACE_PRODUCT_EXE
                 "${PRODUCT_EXE}" "the product executable, from PRODUCT_EXE")
add_library(product_config INTERFACE)
target_include_directories(product_config INTERFACE ${CMAKE_BINARY_DIR}/generated)
