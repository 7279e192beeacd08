# Helpers shared by every folder's CMakeLists.txt.

# Warnings are errors for project code (never for the outside libraries' headers).
function(kestrun_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter)
endfunction()

# kestrun_library(NAME [DEPS lib...]) makes the folder's sources one static library.
# A folder that has no sources yet becomes an interface library, so that the dependency graph
# stays the same while it is being built.
function(kestrun_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    kestrun_warnings(${name})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kestrun_unit_tests(DIR): tests/unit/DIR holds the GoogleTest sources of src/DIR, compiled into one
# program unit_DIR (slashes become underscores) linked with the folder's library. Fixtures that
# must be built (a small shared library, a helper program) live in tests/unit/DIR/fixtures/NAME/
# with a CMakeLists.txt of their own that adds its target to the global property
# KESTRUN_FIXTURES; the test program depends on them and finds them under KESTRUN_BUILD_DIR.
function(kestrun_unit_tests dir)
  set(test_dir ${CMAKE_SOURCE_DIR}/tests/unit/${dir})
  if(NOT EXISTS ${test_dir})
    return()
  endif()
  string(REPLACE "/" "_" lib ${dir})
  set_property(GLOBAL PROPERTY KESTRUN_FIXTURES "")
  file(GLOB fixture_lists CONFIGURE_DEPENDS ${test_dir}/fixtures/*/CMakeLists.txt)
  foreach(list_file ${fixture_lists})
    get_filename_component(fixture_dir ${list_file} DIRECTORY)
    get_filename_component(fixture_name ${fixture_dir} NAME)
    add_subdirectory(${fixture_dir} ${CMAKE_BINARY_DIR}/tests/unit/${dir}/fixtures/${fixture_name})
  endforeach()
  get_property(fixtures GLOBAL PROPERTY KESTRUN_FIXTURES)
  file(GLOB sources CONFIGURE_DEPENDS ${test_dir}/*.cpp)
  if(sources)
    kestrun_test_program(unit_${lib} SOURCES ${sources} LIBS ${lib})
    if(fixtures)
      add_dependencies(unit_${lib} ${fixtures})
    endif()
  endif()
endfunction()

# kestrun_test_program(NAME SOURCES ... LIBS ...): one GoogleTest program registered with ctest.
# Tests find the build's programs and fixtures through KESTRUN_BUILD_DIR and KESTRUN_SOURCE_DIR.
function(kestrun_test_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kestrun_warnings(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE KESTRUN_BUILD_DIR="${CMAKE_BINARY_DIR}"
                                             KESTRUN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # A test program's own code is built for a quick build, not a fast or instrumented program: the
  # libraries it tests keep the preset's optimisation and AddressSanitizer instrumentation (the
  # program still links the sanitizer runtime, which watches every allocation). Unoptimised test
  # code builds in about a third of the time; ThreadSanitizer keeps instrumenting the test code,
  # which must see the tests' own synchronisation.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0>)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=address")
    target_compile_options(${name} PRIVATE -fno-sanitize=all)
  endif()
  # The test framework's header, which every test source includes first, is parsed once for all
  # test programs (they share their flags): about a third of a test source's build.
  get_property(first GLOBAL PROPERTY KESTRUN_FIRST_TEST_PROGRAM)
  if(first)
    target_precompile_headers(${name} REUSE_FROM ${first})
  else()
    set_property(GLOBAL PROPERTY KESTRUN_FIRST_TEST_PROGRAM ${name})
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <string> <vector>)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()
