# One static library per source directory: every .cpp file in it is a module.
function(filtrun_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SYSLIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_SYSLIBS})
endfunction()

# One test program per tests/<dir>/test-*.cpp file, each linked with the
# given libraries and any tests/<dir>/*-fixture.cpp helpers.
function(filtrun_tests)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test-*.cpp)
  file(GLOB fixtures CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*-fixture.cpp)
  foreach(test ${tests})
    get_filename_component(tname ${test} NAME_WE)
    add_executable(${tname} ${test} ${fixtures})
    target_include_directories(${tname} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${tname} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${tname} DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "TZ=UTC;LC_ALL=C")
  endforeach()
endfunction()

# One benchmark program per bench/<dir>/bench-*.cpp file.
function(filtrun_benchmarks)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench-*.cpp)
  foreach(bench ${benches})
    get_filename_component(bname ${bench} NAME_WE)
    add_executable(${bname} ${bench})
    target_link_libraries(${bname} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  endforeach()
endfunction()

# One libFuzzer program per fuzz/<dir>/fuzz-*.cpp file; its crash
# regressions and seeds live in fuzz/<dir>/corpus/<name>/.
function(filtrun_fuzzers)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz-*.cpp)
  foreach(fuzzer ${fuzzers})
    get_filename_component(fname ${fuzzer} NAME_WE)
    add_executable(${fname} ${fuzzer})
    target_include_directories(${fname} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
    target_link_libraries(${fname} PRIVATE ${ARG_DEPS})
    target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()
