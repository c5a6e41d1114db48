# Cross-building the Windows program on this machine: Debian's mingw-w64 compilers (the POSIX
# thread model, for std::thread and std::mutex), everything linked statically so that the folder
# runs on a Windows machine with nothing installed, and Wine to run what the build and the tests
# run (sample tables, man pages, the tests themselves). 64-bit unless PX_WIN_ARCH is i686
# (mingw-w64-i686.cmake: the 32-bit program, run by 32-bit Wine).
if(NOT PX_WIN_ARCH)
  set(PX_WIN_ARCH x86_64)
endif()
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${PX_WIN_ARCH})
set(CMAKE_C_COMPILER ${PX_WIN_ARCH}-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER ${PX_WIN_ARCH}-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER ${PX_WIN_ARCH}-w64-mingw32-windres)
# The system's mingw-w64 libraries, and those the project builds from Debian's source packages
# (scripts/thirdparty.sh, run by scripts/setup.sh): SQLite, ...
if(DEFINED ENV{PX_THIRDPARTY_DIR})
  set(PX_THIRDPARTY_DIR $ENV{PX_THIRDPARTY_DIR})
else()
  get_filename_component(PX_THIRDPARTY_DIR ${CMAKE_CURRENT_LIST_DIR}/../build-thirdparty ABSOLUTE)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${PX_WIN_ARCH}-w64-mingw32 ${PX_THIRDPARTY_DIR}/${PX_WIN_ARCH}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
if(PX_WIN_ARCH STREQUAL "i686")
  # 4 GiB of address space on 64-bit Windows instead of 2, for the mappings of big tables.
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--large-address-aware")
endif()
if(PX_WIN_ARCH STREQUAL "i686")
  find_program(PX_WINE NAMES wine PATHS /usr/lib/wine NO_DEFAULT_PATH)  # the 32-bit loader
else()
  find_program(PX_WINE NAMES wine64 wine PATHS /usr/lib/wine)
endif()
if(PX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PX_WINE})
endif()
# -O2: GCC 12 at -O3 warns falsely inside the standard library (-Wrestrict, -Wstringop-overread).
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")  # the program folder without symbols
