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

# px_test(NAME SOURCES ... [DEPS ...])
# One GoogleTest binary, registered with CTest as one test.
function(px_test name)
  cmake_parse_arguments(PX "" "" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${name} ${PX_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${PX_DEPS} px_testsupport GTest::gtest GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${PX_WARNINGS})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${PX_ENV}")
endfunction()
