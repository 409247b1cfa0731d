# Helpers that keep every target built the same way.
#
#   lumbrel_library(<target> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#   lumbrel_test(<target> SOURCES ... [DEPS ...])
#
# Headers are included from the repository root ("platform/error/error.hpp").

set(LUMBREL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
    -Wcast-align -Wunused -Woverloaded-virtual -Wimplicit-fallthrough)

function(lumbrel_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${LUMBREL_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# Test data lives beside the repository (../shared); a worktree one level
# deeper finds it one level further up. A clone elsewhere names it with
# -DLUMBREL_TESTDATA_DIR=... or the environment variable of that name.
if(NOT LUMBREL_TESTDATA_DIR AND DEFINED ENV{LUMBREL_TESTDATA_DIR})
  set(LUMBREL_TESTDATA_DIR "$ENV{LUMBREL_TESTDATA_DIR}")
endif()
if(NOT LUMBREL_TESTDATA_DIR)
  set(LUMBREL_TESTDATA_DIR "${PROJECT_SOURCE_DIR}/../shared/testdata")
  if(NOT EXISTS "${LUMBREL_TESTDATA_DIR}" AND EXISTS "${PROJECT_SOURCE_DIR}/../../shared/testdata")
    set(LUMBREL_TESTDATA_DIR "${PROJECT_SOURCE_DIR}/../../shared/testdata")
  endif()
endif()
if(LUMBREL_BUILD_TESTS AND NOT EXISTS "${LUMBREL_TESTDATA_DIR}")
  message(WARNING "Test data not found at ${LUMBREL_TESTDATA_DIR}: the tests that read it will fail")
endif()

function(lumbrel_test target)
  if(NOT LUMBREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${LUMBREL_WARNINGS})
  target_compile_definitions(${target} PRIVATE
      LUMBREL_TESTDATA_DIR="${LUMBREL_TESTDATA_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
