# Debian-packaged third-party code: GoogleTest from its shipped source (so the
# cross build and the sanitizer builds compile it with their own flags) and the
# header-only nlohmann-json.

set(RACE_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest source tree")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${RACE_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
if(NOT TARGET GTest::gtest)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()

# The cross compiler must not see the host's /usr/include, so the JSON headers
# are copied into the build tree and used from there on both platforms.
set(RACE_JSON_HEADER_DIR "/usr/include/nlohmann" CACHE PATH "nlohmann-json headers")
if(NOT EXISTS ${RACE_JSON_HEADER_DIR}/json.hpp)
  message(FATAL_ERROR "nlohmann-json not found in ${RACE_JSON_HEADER_DIR} (Debian: nlohmann-json3-dev)")
endif()
file(COPY ${RACE_JSON_HEADER_DIR} DESTINATION ${CMAKE_BINARY_DIR}/third_party/include)
add_library(race_json INTERFACE)
target_include_directories(race_json SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/third_party/include)
