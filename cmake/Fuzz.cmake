# corvel_fuzz_target(NAME [SOURCES file...] LIBS target...): a libFuzzer
# target beside the code it exercises, built only with -DCORVEL_FUZZ=ON and
# clang, into build/fuzz/. Its seed corpus, if any, is the folder
# fuzz/corpus/NAME next to the target's source (scripts/test finds it there).
#
# In a fuzz build every target is compiled with the fuzzer's coverage
# instrumentation, so the libraries under test guide the fuzzer as much as
# the harnesses do; only the fuzz targets link the fuzzer's own main.
if(CORVEL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(corvel_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  if(NOT CORVEL_FUZZ)
    return()
  endif()
  if(NOT F_SOURCES)
    set(F_SOURCES ${name}.cpp)
  endif()
  add_executable(${name} ${F_SOURCES})
  corvel_warnings(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS} corvel_test_support)
  if(F_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${F_DEFINITIONS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()
