# halvo_library(NAME SOURCES... [DEPS targets...]): one library per src/ folder, linked as halvo::NAME.
function(halvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(halvo_${name} STATIC ${ARG_SOURCES})
  add_library(halvo::${name} ALIAS halvo_${name})
  target_include_directories(halvo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(halvo_${name} PUBLIC ${ARG_DEPS})
endfunction()

# The test script builds unit tests only in the sanitizer tree; the normal tree leaves them out
# of `all` so a CI run compiles them once.
option(HALVO_UNIT_TESTS_IN_ALL "Build unit tests as part of the default target" ON)

# halvo_test(NAME SOURCES... DEPS... [LABELS ...] [ENV ...]): a GoogleTest binary registered with CTest.
# Tests labelled "unit" run under the sanitizers; others ("window", "e2e", "integration") on the
# normal build.
function(halvo_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if("unit" IN_LIST ARG_LABELS AND NOT HALVO_UNIT_TESTS_IN_ALL)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} halvo::test_support GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "HALVO_SOURCE_DIR=${CMAKE_SOURCE_DIR};HALVO_BINARY_DIR=${CMAKE_BINARY_DIR};${ARG_ENV}")
  if("unit" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY HALVO_UNIT_TESTS ${name})
  endif()
endfunction()

# The target `unit_tests` builds every unit test binary (the sanitizer tree builds only these).
function(halvo_finish_unit_tests)
  get_property(tests GLOBAL PROPERTY HALVO_UNIT_TESTS)
  add_custom_target(unit_tests)
  if(tests)
    add_dependencies(unit_tests ${tests})
  endif()
endfunction()
