# Precompiled headers, one per tree for our libraries and one for the tests: the standard library,
# JSON and fmt (and GoogleTest) are a large share of what each source file parses. A header that
# goes here must be one nearly every file includes anyway; a header of ours never does.
function(halvo_precompiled_headers)
  set(anchor ${CMAKE_BINARY_DIR}/pch_anchor.cpp)
  if(NOT EXISTS ${anchor})
    file(WRITE ${anchor} "")
  endif()
  set(common <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <string>
             <string_view> <thread> <vector> <fmt/format.h> <nlohmann/json.hpp>)
  add_library(halvo_pch OBJECT ${anchor})
  target_link_libraries(halvo_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(halvo_pch PRIVATE ${common})
  add_library(halvo_test_pch OBJECT ${anchor})
  target_link_libraries(halvo_test_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gmock)
  halvo_test_compile_options(halvo_test_pch)
  target_precompile_headers(halvo_test_pch PRIVATE ${common} <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# Test files themselves compile without the undefined-behaviour checks, which made up a third of
# their compile time: the code under test keeps both sanitizers, the tests' own code keeps ASan.
function(halvo_test_compile_options target)
  if(HALVO_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# halvo_library(NAME SOURCES... [DEPS targets...]): one library per src/ folder, linked as halvo::NAME.
function(halvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(halvo_${name} STATIC ${ARG_SOURCES})
  add_library(halvo::${name} ALIAS halvo_${name})
  target_include_directories(halvo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  # fmt's definitions in every library, so that the one precompiled header fits each of them.
  target_link_libraries(halvo_${name} PUBLIC ${ARG_DEPS} fmt::fmt)
  target_precompile_headers(halvo_${name} REUSE_FROM halvo_pch)
endfunction()

# halvo_program(NAME SOURCES...): a program of the installed application. It is installed to bin/
# beside the others, where the application looks for the programs it starts, and it is part of
# `halvo_programs`, the one target that `make run` and `make install` build: a program declared
# any other way would be missing from both.
add_custom_target(halvo_programs)
function(halvo_program name)
  add_executable(${name} ${ARGN})
  install(TARGETS ${name} RUNTIME DESTINATION bin)
  add_dependencies(halvo_programs ${name})
endfunction()

# The test script builds unit tests only in the sanitizer tree; the normal tree leaves them out
# of `all` so a CI run compiles them once.
option(HALVO_UNIT_TESTS_IN_ALL "Build unit tests as part of the default target" ON)

# The GoogleTest suites a test source declares, as a --gtest_filter value that selects them (plain,
# parameterised "Prefix/Suite.Name/0" and typed "Suite/0.Name" forms).
function(halvo_test_suites out_suites out_filter)
  set(suites)
  foreach(source ${ARGN})
    file(STRINGS ${source} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t]*[A-Za-z_]")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*[A-Z_]+\\([ \t]*([A-Za-z_0-9]+).*" "\\1" suite "${line}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(patterns)
  foreach(suite ${suites})
    list(APPEND patterns "${suite}.*" "*/${suite}.*" "${suite}/*" "*/${suite}/*")
  endforeach()
  list(JOIN patterns ":" filter)
  set(${out_suites} "${suites}" PARENT_SCOPE)
  set(${out_filter} "${filter}" PARENT_SCOPE)
endfunction()

# halvo_test(NAME SOURCES... DEPS... [LABELS ...] [ENV ...] [TIMEOUT s] [NEEDS targets...]
#            [WRAPPER command...] [DEFINES defs...] [OWN_EXECUTABLE]): a GoogleTest test registered
# with CTest as NAME.
# Tests labelled "unit" run under the sanitizers; others ("window", "e2e", "integration") on the
# normal build. The tests of one folder link into one executable per kind (`FOLDER_unit_tests`,
# `FOLDER_tests`), since linking a test binary costs more than compiling most test files; each NAME
# still runs alone in its own process, limited to its own files' suites. OWN_EXECUTABLE keeps a
# binary of its own, for sources whose process-wide set-up (a global test environment) would reach
# the folder's other tests. NEEDS names programs the test runs; WRAPPER runs the test binary
# through a command; DEFINES are compile definitions of this test's sources only.
function(halvo_test name)
  cmake_parse_arguments(ARG "OWN_EXECUTABLE" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV;NEEDS;WRAPPER;DEFINES" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  set(sources)
  foreach(source ${ARG_SOURCES})
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${source})
  endforeach()

  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(ARG_OWN_EXECUTABLE)
    set(target ${name})
  elseif("unit" IN_LIST ARG_LABELS)
    set(target ${folder}_unit_tests)
  else()
    set(target ${folder}_tests)
  endif()

  if(NOT TARGET ${target})
    if("unit" IN_LIST ARG_LABELS AND NOT HALVO_UNIT_TESTS_IN_ALL)
      add_executable(${target} EXCLUDE_FROM_ALL)
    else()
      add_executable(${target})
    endif()
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE halvo::test_support GTest::gtest GTest::gmock GTest::gtest_main)
    target_precompile_headers(${target} REUSE_FROM halvo_test_pch)
    halvo_test_compile_options(${target})
    if("unit" IN_LIST ARG_LABELS)
      set_property(GLOBAL APPEND PROPERTY HALVO_UNIT_TESTS ${target})
    endif()
  endif()
  target_sources(${target} PRIVATE ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  if(ARG_NEEDS)
    add_dependencies(${target} ${ARG_NEEDS})
  endif()
  if(ARG_DEFINES)
    set_property(SOURCE ${sources} APPEND PROPERTY COMPILE_DEFINITIONS ${ARG_DEFINES})
  endif()

  set(command ${ARG_WRAPPER} $<TARGET_FILE:${target}>)
  if(NOT ARG_OWN_EXECUTABLE)
    halvo_test_suites(suites filter ${sources})
    if(NOT suites)
      message(FATAL_ERROR "halvo_test(${name}): no TEST(...) found in ${ARG_SOURCES}")
    endif()
    # Two files sharing a suite would run each other's tests, or fail when their fixtures differ.
    foreach(suite ${suites})
      get_property(owner GLOBAL PROPERTY HALVO_SUITE_${target}_${suite})
      if(owner)
        message(FATAL_ERROR "halvo_test(${name}): suite ${suite} is also declared by ${owner} in ${target}; rename one")
      endif()
      set_property(GLOBAL PROPERTY HALVO_SUITE_${target}_${suite} ${name})
    endforeach()
    list(APPEND command "--gtest_filter=${filter}")
  endif()
  set_property(GLOBAL PROPERTY HALVO_TEST_COMMAND_${name} "${command}")
  halvo_add_test_run(${name} "${command}" LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT} ENV ${ARG_ENV})
endfunction()

# halvo_test_rerun(NAME OF TEST [LABELS ...] [ENV ...]): runs the test TEST again as NAME, with
# other labels or environment.
function(halvo_test_rerun name)
  cmake_parse_arguments(ARG "" "OF;TIMEOUT" "LABELS;ENV" ${ARGN})
  get_property(command GLOBAL PROPERTY HALVO_TEST_COMMAND_${ARG_OF})
  if(NOT command)
    message(FATAL_ERROR "halvo_test_rerun(${name}): no test ${ARG_OF}")
  endif()
  halvo_add_test_run(${name} "${command}" LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT} ENV ${ARG_ENV})
endfunction()

# Registers one CTest run of a test binary; labels default to "unit", the time limit to 300 s.
function(halvo_add_test_run name command)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;ENV" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${command})
  # A filter that selects nothing passes silently; a test run that ran nothing is a failure.
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    FAIL_REGULAR_EXPRESSION "Running 0 tests from"
    ENVIRONMENT "HALVO_SOURCE_DIR=${CMAKE_SOURCE_DIR};HALVO_BINARY_DIR=${CMAKE_BINARY_DIR};${ARG_ENV}")
endfunction()

# The target `unit_tests` builds every unit test binary (the sanitizer tree builds only these).
function(halvo_finish_unit_tests)
  get_property(tests GLOBAL PROPERTY HALVO_UNIT_TESTS)
  add_custom_target(unit_tests)
  if(tests)
    add_dependencies(unit_tests ${tests})
  endif()
endfunction()
