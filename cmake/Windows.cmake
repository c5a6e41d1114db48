# The resources of both programs: the application icon (drawn by vcl's icon.cpp, written by
# make_ico: the Linux build's where there is one, else this build's under Wine), the version
# information from the project's version, and a manifest (packaging/windows/).
# A tool the build runs: the Linux build's (PX_LINUX_BUILD) where it has one, else this build's,
# which runs under Wine.
function(px_build_tool var name)
  if(PX_LINUX_BUILD AND EXISTS ${PX_LINUX_BUILD}/tools/${name})
    set(${var} ${PX_LINUX_BUILD}/tools/${name} PARENT_SCOPE)
  else()
    set(${var} ${name} PARENT_SCOPE)
  endif()
endfunction()
set(PX_ICO ${CMAKE_BINARY_DIR}/resources/repairpx.ico)
px_build_tool(px_make_ico make_ico)
add_custom_command(OUTPUT ${PX_ICO}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resources
  COMMAND ${px_make_ico} ${PX_ICO}
  DEPENDS ${px_make_ico} ${PROJECT_SOURCE_DIR}/platform/vcl/icon.cpp
  COMMENT "Making the application icon")
add_custom_target(px_icon DEPENDS ${PX_ICO})
set(PX_RES_VERSION4 ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
function(px_windows_resources target file description manifest)
  set(PX_RES_NAME ${target})
  set(PX_RES_FILE ${file})
  set(PX_RES_DESCRIPTION ${description})
  set(PX_RES_ICON ${PX_ICO})
  set(PX_RES_MANIFEST ${CMAKE_BINARY_DIR}/resources/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/${manifest}.manifest.in ${PX_RES_MANIFEST} @ONLY)
  set(rc ${CMAKE_BINARY_DIR}/resources/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/resources.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${PX_ICO};${PX_RES_MANIFEST}")
  target_sources(${target} PRIVATE ${rc})
  add_dependencies(${target} px_icon)
endfunction()
enable_language(RC)
px_windows_resources(RepairPx_app RepairPx.exe "RepairPx: regenerates the indexes and recovers the data of Paradox tables" window)
px_windows_resources(pxrepair pxrepair.exe "pxrepair: verifies, repairs and exports Paradox tables" console)

# The manual as plain text, with the findings' list and Windows paths: made by the Linux build's
# mkman where there is one, else by this build's under Wine.
set(PX_MANUAL_TEXT ${CMAKE_BINARY_DIR}/MANUAL.txt)
px_build_tool(px_mkman mkman)
add_custom_command(OUTPUT ${PX_MANUAL_TEXT}
  COMMAND ${px_mkman} --text --windows ${PROJECT_SOURCE_DIR}/docs/manual.txt ${PX_MANUAL_TEXT} ${PROJECT_VERSION}
  DEPENDS ${px_mkman} ${PROJECT_SOURCE_DIR}/docs/manual.txt
  COMMENT "Making MANUAL.txt")
# The Windows program folder: RepairPx.exe and pxrepair.exe with the sample DATA folder beside
# them, README.txt and the manual (MANUAL.txt), nothing else needed on the machine (everything is
# linked statically). Packed as a zip for users who want no installer, and as an installer
# (Debian's makensis, packaging/windows/installer.nsi) beside it.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(PX_WIN_ARCH_NAME win32)
else()
  set(PX_WIN_ARCH_NAME win64)
endif()
set(PX_WIN_ZIP_NAME RepairPx-${PX_WIN_ARCH_NAME}.zip)
set(PX_WIN_ZIP ${CMAKE_BINARY_DIR}/${PX_WIN_ZIP_NAME})
set(PX_WIN_SETUP ${CMAKE_BINARY_DIR}/RepairPx-setup-${PX_WIN_ARCH_NAME}.exe)
set(px_staged ${CMAKE_BINARY_DIR}/zip/.staged)
add_custom_command(OUTPUT ${px_staged}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/zip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/zip/RepairPx/DATA
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:RepairPx_app> $<TARGET_FILE:pxrepair> ${CMAKE_BINARY_DIR}/zip/RepairPx/
  COMMAND ${CMAKE_COMMAND} -DFROM=${CMAKE_BINARY_DIR}/bin/DATA -DTO=${CMAKE_BINARY_DIR}/zip/RepairPx/DATA
          -P ${PROJECT_SOURCE_DIR}/cmake/CopySamples.cmake
  COMMAND ${CMAKE_COMMAND} -DFROM=${PROJECT_SOURCE_DIR}/packaging/README.txt -DTO=${CMAKE_BINARY_DIR}/zip/RepairPx/README.txt
          -P ${PROJECT_SOURCE_DIR}/cmake/CrLf.cmake
  COMMAND ${CMAKE_COMMAND} -DFROM=${PX_MANUAL_TEXT} -DTO=${CMAKE_BINARY_DIR}/zip/RepairPx/MANUAL.txt
          -P ${PROJECT_SOURCE_DIR}/cmake/CrLf.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${px_staged}
  DEPENDS RepairPx_app pxrepair sample_data ${PROJECT_SOURCE_DIR}/packaging/README.txt ${PX_MANUAL_TEXT}
  COMMENT "Laying out the program folder")
# One target lays it out: the zip and the installer each wait for it (two targets that ran the
# command themselves would lay it out at the same time).
add_custom_target(windows_folder DEPENDS ${px_staged})
add_custom_command(OUTPUT ${PX_WIN_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${PX_WIN_ZIP}
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/zip ${CMAKE_COMMAND} -E tar cf ${PX_WIN_ZIP} --format=zip RepairPx
  DEPENDS ${px_staged}
  COMMENT "Packing ${PX_WIN_ZIP_NAME}")
add_custom_target(windows_zip ALL DEPENDS ${PX_WIN_ZIP})
add_dependencies(windows_zip windows_folder)
find_program(PX_MAKENSIS makensis)
if(PX_MAKENSIS)
  add_custom_command(OUTPUT ${PX_WIN_SETUP}
    COMMAND ${CMAKE_COMMAND} -DFROM=${CMAKE_BINARY_DIR}/zip/RepairPx -DTO=${CMAKE_BINARY_DIR}/installer
            -P ${PROJECT_SOURCE_DIR}/cmake/InstallerFiles.cmake
    COMMAND ${PX_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DARCH=${PX_WIN_ARCH_NAME}
            -DFILES=${CMAKE_BINARY_DIR}/installer -DOUT=${PX_WIN_SETUP}
            ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi
    DEPENDS ${px_staged} ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi
            ${PROJECT_SOURCE_DIR}/cmake/InstallerFiles.cmake
    COMMENT "Making RepairPx-setup-${PX_WIN_ARCH_NAME}.exe")
  add_custom_target(windows_installer ALL DEPENDS ${PX_WIN_SETUP})
  add_dependencies(windows_installer windows_folder)
else()
  message(STATUS "no makensis (Debian's nsis): the installer is not made")
endif()
