# The tests of the Windows build only, run under Wine: what differs on Windows (share modes, wide
# paths), the Win32 window, the program driven through its window, and the same results as the
# Linux build on every real table. (The window's own tests are window_tests, on both.)
add_executable(hold_file windows/hold_file.cpp)
target_link_options(hold_file PRIVATE -municode)
set_target_properties(hold_file PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

px_test(windows_tests SOURCES windows/windows_tests.cpp support/repair_run.cpp DEPS tutil engine)
target_compile_definitions(windows_tests PRIVATE PX_HOLD_FILE="$<TARGET_FILE:hold_file>"
                           PX_PROGRAM="$<TARGET_FILE:RepairPx_app>" PX_PXREPAIR="$<TARGET_FILE:pxrepair>"
                           PX_VERSION="${PROJECT_VERSION}")
target_link_libraries(windows_tests PRIVATE version)
add_dependencies(windows_tests hold_file RepairPx_app pxrepair)

px_test(program_tests SOURCES windows/program_tests.cpp support/repair_run.cpp DEPS tutil engine)
target_compile_definitions(program_tests PRIVATE PX_PROGRAM="$<TARGET_FILE:RepairPx_app>" PX_SAMPLES="${CMAKE_BINARY_DIR}/bin/DATA")
add_dependencies(program_tests RepairPx_app sample_data)

# Exit codes, summaries and exported records of pxrepair.exe against the Linux build's pxrepair.
# The scripts skip with exit 77 and a line "[  SKIPPED ] why", as a GoogleTest test says it.
if(PX_LINUX_BUILD)
  add_test(NAME same_as_linux COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/same_as_linux.sh
           ${PX_LINUX_BUILD}/bin/pxrepair $<TARGET_FILE:pxrepair> ${PX_SHARED_DIR}/corpus ${PX_WINE})
  set_tests_properties(same_as_linux PROPERTIES ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine;WINEDEBUG=-all"
                       SKIP_RETURN_CODE 77 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endif()

# The installer installed and uninstalled silently under Wine, in a Wine prefix of the test's own.
if(PX_WIN_SETUP AND PX_MAKENSIS)
  add_test(NAME installer COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/installer_test.sh
           ${PX_WIN_SETUP} ${PX_WINE})
  set_tests_properties(installer PROPERTIES SKIP_RETURN_CODE 77 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endif()
