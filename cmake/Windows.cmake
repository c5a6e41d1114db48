# The manual as plain text, with the findings' list and Windows paths: made by the Linux build's
# mkman where there is one, else by this build's under Wine.
set(PX_MANUAL_TEXT ${CMAKE_BINARY_DIR}/MANUAL.txt)
if(PX_LINUX_BUILD AND EXISTS ${PX_LINUX_BUILD}/tools/mkman)
  set(px_mkman ${PX_LINUX_BUILD}/tools/mkman)
else()
  set(px_mkman mkman)
endif()
add_custom_command(OUTPUT ${PX_MANUAL_TEXT}
  COMMAND ${px_mkman} --text --windows ${PROJECT_SOURCE_DIR}/docs/manual.txt ${PX_MANUAL_TEXT} ${PROJECT_VERSION}
  DEPENDS ${px_mkman} ${PROJECT_SOURCE_DIR}/docs/manual.txt
  COMMENT "Making MANUAL.txt")
# The Windows program folder as a zip: RepairPx.exe and pxrepair.exe with the sample DATA folder
# beside them, README.txt and the manual (MANUAL.txt), nothing else needed on the machine
# (everything is linked statically).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(PX_WIN_ZIP_NAME RepairPx-win32.zip)
else()
  set(PX_WIN_ZIP_NAME RepairPx-win64.zip)
endif()
set(PX_WIN_ZIP ${CMAKE_BINARY_DIR}/${PX_WIN_ZIP_NAME})
add_custom_command(OUTPUT ${PX_WIN_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/zip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/zip/RepairPx/DATA
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:RepairPx_app> $<TARGET_FILE:pxrepair> ${CMAKE_BINARY_DIR}/zip/RepairPx/
  COMMAND ${CMAKE_COMMAND} -DFROM=${CMAKE_BINARY_DIR}/bin/DATA -DTO=${CMAKE_BINARY_DIR}/zip/RepairPx/DATA
          -P ${PROJECT_SOURCE_DIR}/cmake/CopySamples.cmake
  COMMAND ${CMAKE_COMMAND} -DFROM=${PROJECT_SOURCE_DIR}/packaging/README.txt -DTO=${CMAKE_BINARY_DIR}/zip/RepairPx/README.txt
          -P ${PROJECT_SOURCE_DIR}/cmake/CrLf.cmake
  COMMAND ${CMAKE_COMMAND} -DFROM=${PX_MANUAL_TEXT} -DTO=${CMAKE_BINARY_DIR}/zip/RepairPx/MANUAL.txt
          -P ${PROJECT_SOURCE_DIR}/cmake/CrLf.cmake
  COMMAND ${CMAKE_COMMAND} -E rm -f ${PX_WIN_ZIP}
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/zip ${CMAKE_COMMAND} -E tar cf ${PX_WIN_ZIP} --format=zip RepairPx
  DEPENDS RepairPx_app pxrepair sample_data ${PROJECT_SOURCE_DIR}/packaging/README.txt ${PX_MANUAL_TEXT}
  COMMENT "Packing ${PX_WIN_ZIP_NAME}")
add_custom_target(windows_zip DEPENDS ${PX_WIN_ZIP})
