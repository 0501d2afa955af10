# pennoak_component(<name> <sources...>)
# An optional component: a shared library named <name>.so in _internal/, loaded by the
# host on first use. Console programs link it directly.
function(pennoak_component name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${PENNOAK_INTERNAL_DIR}
    BUILD_RPATH "$ORIGIN")
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# pennoak_console_program(<name> <sources...>): a program beside pennoak that finds the
# components in _internal/.
function(pennoak_console_program name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN/_internal")
endfunction()

# pennoak_gtests(<name> LIBS <libs...>)
# Every tests/*.cpp of the calling folder becomes one GoogleTest program; its tests are
# registered with CTest. Tests find the build tree and the sources through the environment.
function(pennoak_gtests name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  set_target_properties(${name}_tests PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    BUILD_RPATH "${PENNOAK_INTERNAL_DIR}")
  target_link_libraries(${name}_tests PRIVATE ${T_LIBS} pennoak_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # Fixtures are found beside the tests' sources whatever path the compiler was handed.
  target_compile_definitions(${name}_tests PRIVATE PENNOAK_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "GSETTINGS_BACKEND=memory" LABELS "gtest;sanitize")
  # Every table program, for builds that run only these (the sanitizer build).
  if(NOT TARGET gtests)
    add_custom_target(gtests)
  endif()
  add_dependencies(gtests ${name}_tests)
endfunction()

# pennoak_pytests(<name>): the tests/test_*.py of the calling folder, run with pytest
# against the built programs (pennoak-bridge, the console programs).
function(pennoak_pytests name)
  file(GLOB pys CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.py)
  if(NOT pys)
    return()
  endif()
  add_test(NAME ${name}_pytests
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/tests
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name}_pytests PROPERTIES
    ENVIRONMENT "PENNOAK_BUILD=${CMAKE_BINARY_DIR};PENNOAK_SOURCE=${CMAKE_SOURCE_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tools/testing;GSETTINGS_BACKEND=memory"
    TIMEOUT 1200)
endfunction()
