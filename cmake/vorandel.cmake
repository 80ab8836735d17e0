# Shared helpers for the project's libraries.

set(VORANDEL_WARNINGS -Wall -Wextra -Wpedantic -Wno-psabi -Wno-restrict)
# -Wno-restrict: g++ 12 reports false positives on inlined std::string concatenation.

# vorandel_library(<target> <folder-alias>): a static library from src/*.cpp of the
# current folder, public headers in include/.
function(vorandel_library target)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${target} STATIC ${_srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${VORANDEL_WARNINGS})
endfunction()

# vorandel_tests(<target> LIBS ...): one GoogleTest program from tests/*.cpp of the
# current folder, registered with CTest.
function(vorandel_tests target)
  if(NOT VORANDEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${target} ${_srcs})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${target} PRIVATE ${VORANDEL_WARNINGS})
  # Nearly every test file reads GoogleTest, GoogleMock and the JSON header: parsed once
  # per program, not once per file.
  target_precompile_headers(${target} PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <string> <vector> <map> <optional> <filesystem> <functional> <chrono>)
  target_compile_definitions(${target} PRIVATE
    VORANDEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VORANDEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
