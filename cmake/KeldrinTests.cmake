# kd_add_tests(<prefix> [DIR <dir>] [LIBRARY <static library>] [LIBS <libs...>]
#              [PRIVATE_DEFS <definitions...>] [LONG <regexes...>])
# Every <dir>/tests/*_test.cpp (dir defaults to the calling folder) becomes one
# GoogleTest program named <prefix>_<file>, and each of its tests runs in a
# process of its own: module state is per thread and settings are read at a
# module's first init, so tests must not share a process.
#
# LIBRARY is the test form of the library under test (<lib>_static): a static
# one is linked whole so its constructors and every object stay in, a shared
# one (KD_TEST_LIBRARY_TYPE, the sanitizer builds) is linked as it is;
# PRIVATE_DEFS are the definitions that open the library's internal headers to
# its own tests.
#
# LONG names the test files (regexes of their stems) whose tests run whole
# domains and jobs end to end: they may take 900 s where others get the run's
# default, so a loaded machine slows them without failing them.
# A test program's own files are compiled unoptimized in every build: the
# code under test is the libraries' and programs' (-O1 under the sanitizers,
# -O3 in Release), and optimizing GoogleTest's expanded assertions took 40%
# of a test file's compile (nearly doubled it under the sanitizers) for
# nothing a test checks.
function(kd_test_compile_options target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

function(kd_add_tests prefix)
  cmake_parse_arguments(ARG "" "DIR;LIBRARY" "LIBS;PRIVATE_DEFS;LONG" ${ARGN})
  if(ARG_DIR)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})
  else()
    set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
  file(GLOB helper_sources CONFIGURE_DEPENDS ${dir}/tests/support/*.cpp)
  set(libs ${ARG_LIBS})
  if(ARG_LIBRARY)
    get_target_property(type ${ARG_LIBRARY} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(PREPEND libs "$<LINK_LIBRARY:WHOLE_ARCHIVE,${ARG_LIBRARY}>")
    else()
      list(PREPEND libs ${ARG_LIBRARY})
    endif()
  endif()
  set(test_defs ${ARG_PRIVATE_DEFS}
    KD_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
    KD_TEST_SOURCE_DIR="${dir}/tests")
  # The folder's support files compile once for all its test programs (they
  # were compiled again for each, a fifth of the tree's compiles).
  set(support)
  if(helper_sources)
    set(support ${prefix}_test_support)
    set(n 2)
    while(TARGET ${support})
      set(support ${prefix}_test_support${n})
      math(EXPR n "${n} + 1")
    endwhile()
    add_library(${support} OBJECT ${helper_sources})
    kd_test_compile_options(${support})
    target_link_libraries(${support} PRIVATE ${libs} kdtestsupport
      GTest::gtest GTest::gmock Threads::Threads)
    target_compile_definitions(${support} PRIVATE ${test_defs})
  endif()
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${src})
    kd_test_compile_options(${target})
    if(support)
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:${support}>)
    endif()
    target_link_libraries(${target} PRIVATE ${libs} kdtestsupport
      GTest::gtest GTest::gmock Threads::Threads)
    target_compile_definitions(${target} PRIVATE ${test_defs})
    # Listing a program's tests starts it once. At build time the ~650
    # listings run in parallel with the compiles (when ctest starts they ran
    # one after another, minutes before the first test); on a loaded machine
    # a sanitized program can take longer than the 5 s CMake allows.
    set(limit)
    foreach(pattern IN LISTS ARG_LONG)
      if(name MATCHES "^${pattern}$")
        set(limit TIMEOUT 900)
      endif()
    endforeach()
    gtest_discover_tests(${target} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "KD_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}" ${limit})
  endforeach()
endfunction()

# kd_add_benchmarks(<prefix> [DIR <dir>] LIBS <libs...>): every
# <dir>/benchmarks/*_bench.cpp becomes a Google Benchmark program (built, not
# run by the tests).
function(kd_add_benchmarks prefix)
  if(NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  if(ARG_DIR)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})
  else()
    set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB bench_sources CONFIGURE_DEPENDS ${dir}/benchmarks/*_bench.cpp)
  foreach(src IN LISTS bench_sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${prefix}_${name} ${src})
    target_link_libraries(${prefix}_${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  endforeach()
endfunction()
