enable_testing()
if(NV_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# nv_test(NAME LABEL <label> SOURCES ... LIBS ...): one gtest binary whose cases are
# discovered when ctest runs, each carrying the label.
function(nv_test name)
  if(NOT NV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
endfunction()

set(NV_FUZZ_SECONDS 15 CACHE STRING "How long each fuzz target runs under ctest")

# nv_fuzz(NAME SOURCES ... LIBS ... CORPUS dir): a libFuzzer target when NV_FUZZ is on (clang);
# otherwise a replay binary that runs every seed under the sanitizers as a test.
function(nv_fuzz name)
  cmake_parse_arguments(F "" "LABEL;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NV_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    add_dependencies(nv_fuzz_all ${name})
    # Fuzzes a copy of the seeds for a short while, so the committed corpus stays as it is.
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
              sh -c "rm -rf \"$1\" && cp -r \"$2\" \"$1\" && exec \"$0\" -max_total_time=\"$3\" -timeout=5 \"$1\""
              $<TARGET_FILE:${name}> ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus ${F_CORPUS} ${NV_FUZZ_SECONDS})
    set_tests_properties(${name} PROPERTIES LABELS "${F_LABEL};fuzz" TIMEOUT 120)
  elseif(NV_TESTS)
    add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay.cpp)
    target_include_directories(${name}_replay PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${F_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES LABELS "${F_LABEL}" TIMEOUT 120)
  endif()
endfunction()
