# make install and make package.
# The program folder (the window with its DATA beside it, and pxrepair) goes to PX_PROGRAM_DIR:
# relative to the prefix (lib/repairpx) for make install, /opt/repairpx for the package. The
# commands are linked into <prefix>/bin; man pages (compressed), the documents
# (share/doc/repairpx), the desktop entry and the icon go under <prefix>/share.
set(PX_PROGRAM_DIR "lib/repairpx" CACHE STRING "The program folder: relative to the prefix, or absolute")
# Where the links point: the prefix is the one given at install time (cmake --install --prefix).
if(IS_ABSOLUTE "${PX_PROGRAM_DIR}")
  set(PX_PROGRAM_DIR_ABSOLUTE "${PX_PROGRAM_DIR}")
else()
  set(PX_PROGRAM_DIR_ABSOLUTE "\${CMAKE_INSTALL_PREFIX}/${PX_PROGRAM_DIR}")
endif()

install(TARGETS RepairPx_app pxrepair RUNTIME DESTINATION "${PX_PROGRAM_DIR}")
install(DIRECTORY "${CMAKE_BINARY_DIR}/bin/DATA/" DESTINATION "${PX_PROGRAM_DIR}/DATA"
        PATTERN ".made" EXCLUDE PATTERN "RECOVERY" EXCLUDE PATTERN ".~*" EXCLUDE)
install(FILES ${PX_MAN_GZ} DESTINATION share/man/man1)
# The documents, as Debian keeps them: the README, the changelog compressed, the copyright.
set(PX_CHANGELOG_GZ "${CMAKE_BINARY_DIR}/share/doc/changelog.gz")
add_custom_command(OUTPUT ${PX_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/share/doc"
  COMMAND ${PX_GZIP} -9nc "${PROJECT_SOURCE_DIR}/packaging/changelog" > ${PX_CHANGELOG_GZ}
  DEPENDS "${PROJECT_SOURCE_DIR}/packaging/changelog")
add_custom_target(changelog ALL DEPENDS ${PX_CHANGELOG_GZ})
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/packaging/copyright" ${PX_CHANGELOG_GZ}
        "${PROJECT_SOURCE_DIR}/docs/manual.txt" DESTINATION share/doc/repairpx)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/repairpx.desktop" DESTINATION share/applications)
install(FILES "${CMAKE_BINARY_DIR}/share/icons/repairpx.png" DESTINATION share/icons/hicolor/32x32/apps)
install(CODE "
  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(MAKE_DIRECTORY \"\${bin}\")
  file(CREATE_LINK \"${PX_PROGRAM_DIR_ABSOLUTE}/pxrepair\" \"\${bin}/pxrepair\" SYMBOLIC)
  file(CREATE_LINK \"${PX_PROGRAM_DIR_ABSOLUTE}/RepairPx\" \"\${bin}/repairpx\" SYMBOLIC)
  message(STATUS \"Linked: \${bin}/pxrepair, \${bin}/repairpx\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME repairpx)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "RepairPx developers <repairpx@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Verify, repair and export damaged Paradox tables")
set(CPACK_PACKAGE_DESCRIPTION "RepairPx rebuilds Paradox tables whose indexes or blocks are damaged: a window and the pxrepair command line.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
