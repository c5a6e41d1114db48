# The 32-bit Windows program (for the 32-bit Windows that many of these PCs still run), built as
# the 64-bit one is, with Debian's i686 mingw-w64 compilers, and its tests run by 32-bit Wine.
set(PX_WIN_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
