# kd_add_tests(<prefix> [DIR <dir>] [LIBRARY <static library>] [LIBS <libs...>]
#              [PRIVATE_DEFS <definitions...>] [LONG <regexes...>])
# The <dir>/tests/*_test.cpp files (dir defaults to the calling folder) become
# one GoogleTest program, <prefix>[_<dir>]_tests, and each of its tests runs
# in a process of its own: module state is per thread and settings are read
# at a module's first init, so tests must not share a process.
#
# The program's files compile KD_TEST_UNITY_BATCH at a time as one unit:
# each test file repeated the parse of GoogleTest, the standard library and
# the fixtures, and the code of every template they use, which was most of
# the tree's build. So a test file's own names (its anonymous namespace and
# statics) must differ from those of the other test files of its folder,
# and a test suite's name is used with one fixture class only.
#
# LIBRARY is the test form of the library under test (<lib>_static): a static
# one is linked whole so its constructors and every object stay in, a shared
# one (KD_TEST_LIBRARY_TYPE, the sanitizer builds) is linked as it is;
# PRIVATE_DEFS are the definitions that open the library's internal headers to
# its own tests.
#
# A test file that defines a C function (to stand in for the C library's)
# makes a program of its own, <prefix>_<file stem>.
#
# LONG names the test files (regexes of their stems) whose tests run whole
# domains and jobs end to end: they make a program of their own,
# <prefix>[_<dir>]_long_tests, whose tests may take 900 s where others get
# the run's default, so a loaded machine slows them without failing them.
# A test program's own files are compiled unoptimized in every build: the
# code under test is the libraries' and programs' (-O1 under the sanitizers,
# -O3 in Release), and optimizing GoogleTest's expanded assertions took 40%
# of a test file's compile (nearly doubled it under the sanitizers) for
# nothing a test checks.
set(KD_TEST_UNITY_BATCH 4 CACHE STRING "Test files compiled together as one unit")

function(kd_test_compile_options target)
  # The checked calls need optimization; unoptimized they only warn.
  target_compile_options(${target} PRIVATE -O0 -U_FORTIFY_SOURCE)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A fixture in a test file's anonymous namespace is the base of its
    # tests' classes; in a unit of several files GCC takes the file for a
    # header and warns of that.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# One test program of sources (see kd_add_tests); ARGN: its tests' properties.
function(kd_test_program target sources support libs defs)
  add_executable(${target} ${sources})
  kd_test_compile_options(${target})
  # Only the test files join units: sources added to the program later (a
  # program starter, a fixture of another folder) compile on their own.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(n 0)
  foreach(src IN LISTS sources)
    math(EXPR unit "${n} / ${KD_TEST_UNITY_BATCH}")
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP "${target}_${unit}")
    math(EXPR n "${n} + 1")
  endforeach()
  if(support)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${support}>)
  endif()
  target_link_libraries(${target} PRIVATE ${libs} kdtestsupport
    GTest::gtest GTest::gmock Threads::Threads)
  target_compile_definitions(${target} PRIVATE ${defs})
  # Listing a program's tests starts it once. At build time the listings
  # run in parallel with the compiles (when ctest starts they ran one after
  # another, minutes before the first test); on a loaded machine a sanitized
  # program can take longer than the 5 s CMake allows. A value-parameterized
  # test keeps its GoogleTest name: a named value was shown after it as a
  # comment ("  # GetParam() = ..."), and CTest cannot read the time of a
  # name with spaces back, so such a test started last in every run.
  gtest_discover_tests(${target} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "KD_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}" ${ARGN})
endfunction()

# A target name from base that no target has yet.
function(kd_unused_target_name base out)
  set(name ${base})
  set(n 2)
  while(TARGET ${name})
    set(name ${base}${n})
    math(EXPR n "${n} + 1")
  endwhile()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# Where a test file went: kd_test_target(<prefix>_<file stem> <out>) sets out
# to the program its tests are in, or to nothing when there is no such file,
# for what a few test files need more of (a program's path, a library); the
# whole program gets it.
function(kd_record_test_programs prefix target sources)
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    set_property(GLOBAL PROPERTY KD_TEST_PROGRAM_${prefix}_${name} ${target})
  endforeach()
endfunction()

function(kd_test_target test out)
  get_property(target GLOBAL PROPERTY KD_TEST_PROGRAM_${test})
  set(${out} ${target} PARENT_SCOPE)
endfunction()

function(kd_add_tests prefix)
  cmake_parse_arguments(ARG "" "DIR;LIBRARY" "LIBS;PRIVATE_DEFS;LONG" ${ARGN})
  set(program ${prefix})
  if(ARG_DIR)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})
    string(REPLACE "/" "_" area ${ARG_DIR})
    set(program ${prefix}_${area})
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
  # The folder's support files compile once for its test programs.
  set(support)
  if(helper_sources)
    kd_unused_target_name(${program}_test_support support)
    add_library(${support} OBJECT ${helper_sources})
    kd_test_compile_options(${support})
    target_link_libraries(${support} PRIVATE ${libs} kdtestsupport
      GTest::gtest GTest::gmock Threads::Threads)
    target_compile_definitions(${support} PRIVATE ${test_defs})
  endif()
  set(short)
  set(long)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    set(is_long FALSE)
    set(limit)
    foreach(pattern IN LISTS ARG_LONG)
      if(name MATCHES "^${pattern}$")
        set(is_long TRUE)
        set(limit TIMEOUT 900)
      endif()
    endforeach()
    # A file that replaces a C library function (a fixed host table, fake
    # interfaces) would replace it for every test of a shared program.
    file(STRINGS ${src} replaces REGEX "^extern \"C\"" LIMIT_COUNT 1)
    if(replaces)
      kd_unused_target_name(${prefix}_${name} target)
      kd_record_test_programs(${prefix} ${target} "${src}")
      kd_test_program(${target} "${src}" "${support}" "${libs}" "${test_defs}" ${limit})
    elseif(is_long)
      list(APPEND long ${src})
    else()
      list(APPEND short ${src})
    endif()
  endforeach()
  if(short)
    kd_unused_target_name(${program}_tests target)
    kd_record_test_programs(${prefix} ${target} "${short}")
    kd_test_program(${target} "${short}" "${support}" "${libs}" "${test_defs}")
  endif()
  if(long)
    kd_unused_target_name(${program}_long_tests target)
    kd_record_test_programs(${prefix} ${target} "${long}")
    kd_test_program(${target} "${long}" "${support}" "${libs}" "${test_defs}" TIMEOUT 900)
  endif()
endfunction()

# kd_add_benchmarks(<prefix> [DIR <dir>] LIBS <libs...> [SKIP <names...>]):
# every <dir>/benchmarks/*_bench.cpp becomes a Google Benchmark program
# (built, not run by the tests), except those named in SKIP (without
# .cpp: a benchmark whose reference library this host lacks).
function(kd_add_benchmarks prefix)
  if(NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR" "LIBS;SKIP" ${ARGN})
  if(ARG_DIR)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})
  else()
    set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB bench_sources CONFIGURE_DEPENDS ${dir}/benchmarks/*_bench.cpp)
  foreach(src IN LISTS bench_sources)
    get_filename_component(name ${src} NAME_WE)
    if(name IN_LIST ARG_SKIP)
      continue()
    endif()
    add_executable(${prefix}_${name} ${src})
    target_link_libraries(${prefix}_${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  endforeach()
endfunction()
