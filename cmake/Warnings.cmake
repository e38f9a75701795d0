# Warnings are errors in our own code; call corvel_warnings(target) on every
# target we write ourselves.
function(corvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
    -Wconversion -Wsign-conversion -Wdouble-promotion -Wformat=2
    -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports these from inside the standard library headers at -O3
    # (known false positives); they stay warnings, not errors.
    target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-error=array-bounds
      -Wno-error=stringop-overread -Wno-error=stringop-overflow)
  endif()
endfunction()

# How long one test case may run before CTest stops it and names it as
# timed out. Cases take seconds; the margin is for a starved machine and the
# sanitizer builds. A hanging case then fails on its own instead of running
# into the time limit of the whole run.
set(CORVEL_TEST_TIMEOUT 180 CACHE STRING "Seconds one test case may run")
# A whole script of a scripting-host test (many cases in one process).
set(CORVEL_SCRIPT_TEST_TIMEOUT 600 CACHE STRING "Seconds one scripted test may run")

# A test binary of ours: GoogleTest main, warnings, CTest registration with labels.
# SERIAL: its tests run alone, for tests that re-find emulated devices
# under a deadline and a starved machine would fail. TIMEOUT: seconds each
# of its cases may run, where CORVEL_TEST_TIMEOUT is not enough.
function(corvel_test name)
  cmake_parse_arguments(T "SERIAL" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  corvel_warnings(${name})
  target_compile_options(${name} PRIVATE -Wno-conversion -Wno-sign-conversion -Wno-double-promotion)
  target_link_libraries(${name} PRIVATE ${T_LIBS} corvel_test_support GTest::gtest
    GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    INSTALL_RPATH "\$ORIGIN/../bin;\$ORIGIN")
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  # Test names are the names the tables give their rows, without the
  # printed parameter bytes.
  set(serial)
  if(T_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${CORVEL_TEST_TIMEOUT})
  endif()
  gtest_discover_tests(${name} NO_PRETTY_VALUES
    PROPERTIES LABELS ${T_LABEL} ${serial} TIMEOUT ${T_TIMEOUT} DISCOVERY_TIMEOUT 60)
endfunction()

# A Python test of ours (label host): SCRIPT run with the program folder as
# its argument, as an outside scripting host would use the libraries.
function(corvel_python_test name script)
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${script} ${CORVEL_BIN_DIR})
  set_tests_properties(${name} PROPERTIES LABELS host TIMEOUT ${CORVEL_SCRIPT_TEST_TIMEOUT})
  if(CORVEL_SANITIZE)
    # The interpreter is not instrumented: load the sanitizer runtimes first.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
      OUTPUT_VARIABLE asan OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
      OUTPUT_VARIABLE ubsan OUTPUT_STRIP_TRAILING_WHITESPACE)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "LD_PRELOAD=${asan}:${ubsan};ASAN_OPTIONS=detect_leaks=0")
  endif()
endfunction()
