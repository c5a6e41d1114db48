# The warnings every target of the project's own code is built with, as errors (GCC, Clang and
# the mingw-w64 cross compiler alike). A name that hides another in scope (-Wshadow) is one of them.
# GCC 12 warns of overlapping copies inside the standard library's own "text" + string at high
# optimisation (a false positive of that release, in code that copies nothing of ours): left out.
set(PX_WARNINGS -Wall -Wextra -Wshadow -Werror $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)

# px_library(NAME SOURCES ... [DEPS ...] [QT])
# A static library whose headers are included as "<dir>/<header>.h" from the platform root
# or the repository root.
function(px_library name)
  cmake_parse_arguments(PX "QT" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${PX_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/platform ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${PX_DEPS})
  target_compile_options(${name} PRIVATE ${PX_WARNINGS})
  if(PX_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PUBLIC Qt6::Widgets)
  endif()
endfunction()

# px_test(NAME SOURCES ...)
# One GoogleTest binary, each of its tests registered with CTest as a test of its own, named
# NAME.Suite.Test, so that a test that skips (GTEST_SKIP, with its reason in its output) is shown
# as skipped, not as passed. The list is read from the binary when ctest runs (under Wine for the
# Windows builds, whose first start may make Wine's prefix: hence the long wait). The tests of one
# binary run one at a time, as they did in one process: some share a folder beside the binary.
include(GoogleTest)
function(px_test name)
  cmake_parse_arguments(PX "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${PX_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${PX_DEPS} px_testsupport GTest::gtest GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${PX_WARNINGS})
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
                       PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen RESOURCE_LOCK ${name})
endfunction()
