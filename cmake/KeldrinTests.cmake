# kd_add_tests(<prefix> LIBS <libs...>)
# Every tests/*_test.cpp beside the calling CMakeLists becomes one GoogleTest
# program, and each of its tests runs in a process of its own: module state is
# per thread and settings are read at a module's first init, so tests must not
# share a process.
function(kd_add_tests prefix)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB helper_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${src} ${helper_sources})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${target} PRIVATE
      KD_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
      KD_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "KD_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}")
  endforeach()
endfunction()

# kd_add_benchmarks(<prefix> LIBS <libs...>): every benchmarks/*_bench.cpp
# becomes a Google Benchmark program (built, not run by the tests).
function(kd_add_benchmarks prefix)
  if(NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB bench_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/benchmarks/*_bench.cpp)
  foreach(src IN LISTS bench_sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${prefix}_${name} ${src})
    target_link_libraries(${prefix}_${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  endforeach()
endfunction()
