# Helpers that keep every target built the same way.
#
#   lumbrel_library(<target> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#   lumbrel_test(<target> SOURCES ... [DEPS ...])
#
# Headers are included from the repository root ("platform/error/error.hpp").

set(LUMBREL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
    -Wcast-align -Wunused -Woverloaded-virtual -Wimplicit-fallthrough)

# Some libraries' flags (-pthread from pkg-config) define _REENTRANT; a
# precompiled header is only used with the same definitions, so every file has it.
add_compile_options(-pthread)

# g++ collects its garbage whenever its heap doubled since the last time, from
# 128 MiB on by default. The unity files of asio coroutines and of tests grow it
# to 1-2 GiB, and those collections took about a tenth of their compile time;
# from 512 MiB on, their peak memory grows by less than a tenth.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=100 --param=ggc-min-heapsize=524288)
endif()

# Every file that includes asio must see the same configuration, and the
# precompiled headers below must be built with the definitions of the files that
# use them: so every target gets it.
add_compile_definitions(ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_SEPARATE_COMPILATION)

# Test code (the test programs and the libraries in testing/ folders) is built at
# -O1: it compiles far quicker and the library code it tests keeps its own
# optimisation. Assertions stay on everywhere. When the benchmarks are built, the
# testing libraries they use keep the optimisation of the rest.
# g++ 12 at -O1 reports known false positives in test code: asio's coroutine
# frames as mismatched new/delete, and std::string concatenation (operator+) as
# out of bounds, overflowing or over-reading.
set(LUMBREL_TEST_OPTIMISATION "$<$<NOT:$<CONFIG:Debug>>:-O1>" -Wno-mismatched-new-delete
    -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)

# Precompiled headers: the standard, asio and GoogleTest headers most files
# include, parsed once per build instead of once per file. Only headers that are
# never edited here, so a change in our own headers rebuilds no more than before.
# asio's headers reference its compiled part, so they are only added for targets
# that link the runtime (platform_runtime).
set(LUMBREL_PCH_STD_HEADERS
    <algorithm> <array> <atomic> <cassert> <cerrno> <chrono> <climits> <condition_variable>
    <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream>
    <functional> <future> <limits> <map> <memory> <mutex> <optional> <random> <regex> <set>
    <shared_mutex> <source_location> <span> <stdexcept> <string> <string_view> <system_error>
    <thread> <unordered_map> <unordered_set> <utility> <variant> <vector>)
set(LUMBREL_PCH_ASIO_HEADERS
    <asio/any_io_executor.hpp> <asio/associated_cancellation_slot.hpp> <asio/awaitable.hpp>
    <asio/bind_cancellation_slot.hpp> <asio/cancellation_signal.hpp> <asio/co_spawn.hpp>
    <asio/detached.hpp> <asio/executor_work_guard.hpp> <asio/experimental/awaitable_operators.hpp>
    <asio/io_context.hpp> <asio/ip/udp.hpp> <asio/post.hpp> <asio/steady_timer.hpp>
    <asio/strand.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp> <asio/use_future.hpp>)
option(LUMBREL_PCH "Build with precompiled headers" ON)

# Unity builds: a target's sources are compiled a few at a time as one file. Most
# of a file's compile time is the templates (coroutines, asio) it instantiates,
# and the files of one target instantiate mostly the same ones, so this cuts a
# clean build's CPU time by far more than the extra work an edit rebuilds.
# Names at file scope (anonymous namespaces too) must then differ between the
# files of a target; a source that clashes is named in cmake/unity_apart.cmake
# (or has SKIP_UNITY_BUILD_INCLUSION) and is compiled on its own.
# The unity files are written here rather than by CMake's UNITY_BUILD, whose
# files name each source by its absolute path: these name it from the checkout's
# root, so a clone elsewhere gets the same files and ccache reuses their objects.
option(LUMBREL_UNITY "Compile each target's sources together, a few files at a time" ON)
set(LUMBREL_UNITY_BATCH 16)
if(LUMBREL_UNITY)
  # g++ takes the included sources for headers and warns of every field whose
  # type is file-local there, which is what a source file may do.
  list(APPEND LUMBREL_WARNINGS -Wno-subobject-linkage)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/unity_apart.cmake)

# Runs once <target>'s sources and their properties are set: at the end of the
# folder that made it, or of the whole project for a test program that gathers
# the sources of several folders.
function(_lumbrel_unity target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(target_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batch)
  set(batches)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${target_dir}/${source}")
    endif()
    file(RELATIVE_PATH path "${PROJECT_SOURCE_DIR}" "${source}")
    get_source_file_property(skip "${source}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    # A source with options or definitions of its own is compiled alone, so they
    # apply to it only (a program's path in a definition would also make every
    # object of its batch new to ccache in another checkout).
    get_source_file_property(options "${source}" TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
    get_source_file_property(definitions "${source}" TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
    if(skip OR options OR definitions OR path IN_LIST LUMBREL_UNITY_APART OR path MATCHES "^\\.\\./")
      continue()
    endif()
    list(APPEND batch "${path}")
    list(LENGTH batch n)
    if(n EQUAL LUMBREL_UNITY_BATCH)
      string(REPLACE ";" "|" batch "${batch}")
      list(APPEND batches "${batch}")
      set(batch)
    endif()
  endforeach()
  list(LENGTH batch n)
  if(n GREATER 1)
    string(REPLACE ";" "|" batch "${batch}")
    list(APPEND batches "${batch}")
  endif()
  set(index 0)
  foreach(group IN LISTS batches)
    string(REPLACE "|" ";" group "${group}")
    set(content "// Generated: the sources of ${target} compiled as one file.\n")
    set(members)
    foreach(path IN LISTS group)
      string(APPEND content "#include \"${path}\"\n")
      list(APPEND members "${PROJECT_SOURCE_DIR}/${path}")
    endforeach()
    set(unity "${binary_dir}/${target}_unity_${index}.cpp")
    # Written only when it changes, so a new configure rebuilds nothing by itself.
    file(CONFIGURE OUTPUT "${unity}" CONTENT "${content}" @ONLY)
    set_source_files_properties(${members} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE "${unity}")
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()

function(_lumbrel_unity_later target)
  if(LUMBREL_UNITY)
    # (EVAL: a deferred call's arguments are read when it runs.)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _lumbrel_unity [[${target}]])")
  endif()
endfunction()

# Marks <target> as test code (-O1, the tests' precompiled header) or library code.
function(_lumbrel_code_kind target kind)
  if(kind STREQUAL "test")
    # GoogleTest's definitions too, which the tests' precompiled header is built with.
    target_compile_options(${target} PRIVATE ${LUMBREL_TEST_OPTIMISATION})
    target_link_libraries(${target} PRIVATE GTest::gtest)
  endif()
  set_property(GLOBAL APPEND PROPERTY LUMBREL_PCH_TARGETS "${target}:${kind}")
endfunction()

# Whether <target> links platform_runtime, directly or through its libraries.
function(_lumbrel_links_runtime target out)
  set(seen)
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL "platform_runtime")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    foreach(dep IN LISTS deps)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      if(TARGET ${dep})
        get_target_property(imported ${dep} IMPORTED)
        if(NOT imported)
          list(APPEND todo ${dep})
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Once every module is read: gives each target the precompiled header of its kind.
# One target builds each header and the others reuse it, so it is compiled with
# the same options as they are (g++ rejects a mismatch with a -Winvalid-pch warning).
function(_lumbrel_precompile)
  if(NOT LUMBREL_PCH)
    return()
  endif()
  get_property(entries GLOBAL PROPERTY LUMBREL_PCH_TARGETS)
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/lumbrel_pch.cpp" CONTENT "// Builds a precompiled header.\n")
  foreach(entry IN LISTS entries)
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 target)
    list(GET entry 1 kind)
    _lumbrel_links_runtime(${target} with_asio)
    set(donor lumbrel_pch_${kind})
    set(headers ${LUMBREL_PCH_STD_HEADERS})
    if(with_asio)
      string(APPEND donor _asio)
      list(APPEND headers ${LUMBREL_PCH_ASIO_HEADERS})
    endif()
    if(NOT TARGET ${donor})
      add_library(${donor} OBJECT "${PROJECT_BINARY_DIR}/lumbrel_pch.cpp")
      target_compile_options(${donor} PRIVATE ${LUMBREL_WARNINGS})
      if(kind STREQUAL "test")
        target_compile_options(${donor} PRIVATE ${LUMBREL_TEST_OPTIMISATION})
        target_link_libraries(${donor} PRIVATE GTest::gtest)
        list(APPEND headers <gtest/gtest.h>)
      endif()
      target_precompile_headers(${donor} PRIVATE ${headers})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endforeach()
endfunction()
cmake_language(DEFER CALL _lumbrel_precompile)

function(lumbrel_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${LUMBREL_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  _lumbrel_unity_later(${target})
  file(RELATIVE_PATH _dir "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(_dir MATCHES "(^|/)testing(/|$)" AND LUMBREL_BUILD_TESTS AND NOT LUMBREL_BUILD_BENCH)
    _lumbrel_code_kind(${target} test)
  else()
    _lumbrel_code_kind(${target} library)
  endif()
endfunction()

# Test data lives beside the repository (../shared/testdata, or one level further
# up for a worktree); the tests find it when they run (platform/testing), and a
# clone elsewhere names it with the environment variable LUMBREL_TESTDATA_DIR.
if(LUMBREL_BUILD_TESTS AND NOT DEFINED ENV{LUMBREL_TESTDATA_DIR}
   AND NOT EXISTS "${PROJECT_SOURCE_DIR}/../shared/testdata"
   AND NOT EXISTS "${PROJECT_SOURCE_DIR}/../../shared/testdata")
  message(WARNING "Test data not found beside the checkout: set LUMBREL_TESTDATA_DIR when running the tests that read it")
endif()

# Test programs. The lumbrel_test calls of one group of module folders (the
# first LUMBREL_TEST_GROUP_LEVELS levels of their path: lumbrel-core/download
# holds lumbrel-core/download/fetch, .../rows, ...) make one program together,
# named after the group (lumbrel_core_download_tests): its sources are compiled
# together a few at a time as any target's, and it is linked once, where one
# program per call parsed and instantiated the same test and library headers
# and linked the same libraries again each time. Each test still runs in its own
# process (one ctest test per case, by its name). ALONE keeps a program of its
# own, named <target>, for tests whose process-wide set-up (a setting read once,
# at start) differs from their group's.
# lumbrel_test_program(<target> <var>) names the program that holds <target>'s
# tests, for the folder to add what the program needs (add_dependencies, a
# definition), or empty when tests are not built.
# One level (a program per top-level folder) builds faster still, but there the
# program of quay-blobs aborts in about one run of 70 of
# Shared/FsStoreScenarios.Passes/ImportAByteStream ("double free or corruption"
# as it exits), which its own program never did.
set(LUMBREL_TEST_GROUP_LEVELS 2 CACHE STRING
    "Path levels of the module folders whose tests make one program (0: a program per lumbrel_test call)")

function(_lumbrel_test_program_new program)
  add_executable(${program})
  target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${program} PRIVATE ${LUMBREL_WARNINGS})
  # The folder is no longer compiled in: a test that still names this macro stops
  # with a message that says what to call instead.
  target_compile_definitions(${program} PRIVATE
      LUMBREL_TESTDATA_DIR=test_data_is_found_at_run_time_call_platform_test_data_folder)
  target_link_libraries(${program} PRIVATE platform_testing GTest::gtest GTest::gmock GTest::gtest_main)
  _lumbrel_code_kind(${program} test)
  gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

function(lumbrel_test target)
  if(NOT LUMBREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "ALONE" "" "SOURCES;DEPS" ${ARGN})
  file(RELATIVE_PATH dir "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(ARG_ALONE OR NOT LUMBREL_TEST_GROUP_LEVELS GREATER 0)
    set(program ${target})
  else()
    string(REPLACE "/" ";" levels "${dir}")
    list(SUBLIST levels 0 ${LUMBREL_TEST_GROUP_LEVELS} levels)
    string(JOIN "_" program ${levels})
    string(REPLACE "-" "_" program "${program}_tests")
  endif()
  set(sources)
  foreach(source IN LISTS ARG_SOURCES)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" OUTPUT_VARIABLE source)
    list(APPEND sources "${source}")
  endforeach()
  if(NOT TARGET ${program})
    _lumbrel_test_program_new(${program})
    if(LUMBREL_UNITY)
      # Once every folder has added its sources.
      cmake_language(EVAL CODE
          "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _lumbrel_unity [[${program}]])")
    endif()
  endif()
  target_sources(${program} PRIVATE ${sources})
  target_link_libraries(${program} PRIVATE ${ARG_DEPS})
  set_property(GLOBAL PROPERTY LUMBREL_TEST_PROGRAM_${target} ${program})
endfunction()

function(lumbrel_test_program target out)
  get_property(program GLOBAL PROPERTY LUMBREL_TEST_PROGRAM_${target})
  set(${out} "${program}" PARENT_SCOPE)
endfunction()

# A program made by add_executable, built as the targets above are: the
# repository root for headers, the warnings, and the precompiled header of its
# kind. TEST marks test code (a test program of its own, a helper program the
# tests start): -O1, as every test.
#
#   lumbrel_program(<target> [TEST])
function(lumbrel_program target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${LUMBREL_WARNINGS})
  if(ARG_TEST)
    _lumbrel_code_kind(${target} test)
  else()
    _lumbrel_code_kind(${target} library)
  endif()
endfunction()

# A test under a private keyring, skipped (77) where no keyring can start: of
# real programs (app/testing/process_harness.hpp), or of the keyring itself.
# The sources of every such test are compiled into one program, a few at a time
# as any target's, which links the DEPS of them all; each source stays one ctest
# test, named <target>, that runs only its own suites (every suite a source
# defines must be found in it alone) under a keyring of its own.
#
#   lumbrel_keyring_process_test(<target> <source> <timeout> [DEPS ...])
set(LUMBREL_KEYRING_PROCESS_PROGRAM lumbrel_app_keyring_process_tests)
function(lumbrel_keyring_process_test target source timeout)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT LUMBREL_BUILD_TESTS)
    return()
  endif()
  set(program ${LUMBREL_KEYRING_PROCESS_PROGRAM})
  cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" OUTPUT_VARIABLE source)
  if(NOT TARGET ${program})
    add_executable(${program})
    lumbrel_program(${program} TEST)
    target_link_libraries(${program} PRIVATE lumbrel_app_process_harness GTest::gtest GTest::gtest_main)
    add_dependencies(${program} lumbrel)
    if(LUMBREL_UNITY)
      cmake_language(EVAL CODE
          "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _lumbrel_unity [[${program}]])")
    endif()
  endif()
  target_sources(${program} PRIVATE "${source}")
  target_link_libraries(${program} PRIVATE ${ARG_DEPS})
  # The filter names the source's suites; a suite defined in two sources would
  # run under both tests.
  file(STRINGS "${source}" lines REGEX "^TEST(_F|_P)?\\(")
  set(filter)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^TEST(_F|_P)?\\(([A-Za-z0-9_]+),.*$" "\\2" suite "${line}")
    get_property(owner GLOBAL PROPERTY LUMBREL_KEYRING_SUITE_${suite})
    if(owner AND NOT owner STREQUAL target)
      message(FATAL_ERROR "${source}: the test suite ${suite} is also defined by ${owner}'s source; "
                          "give it a name of its own")
    endif()
    set_property(GLOBAL PROPERTY LUMBREL_KEYRING_SUITE_${suite} ${target})
    list(APPEND filter "${suite}.*" "*/${suite}.*")
  endforeach()
  if(NOT filter)
    message(FATAL_ERROR "${source}: no TEST, TEST_F or TEST_P at the start of a line")
  endif()
  list(REMOVE_DUPLICATES filter)
  list(JOIN filter ":" filter)
  add_test(NAME ${target}
           COMMAND ${PROJECT_SOURCE_DIR}/platform/secrets/testing/with_keyring.sh $<TARGET_FILE:${program}>
                   --gtest_filter=${filter})
  set_tests_properties(${target} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${timeout})
  set_property(GLOBAL PROPERTY LUMBREL_TEST_PROGRAM_${target} ${program})
endfunction()
