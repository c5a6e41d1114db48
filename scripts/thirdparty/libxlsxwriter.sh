# libxlsxwriter for the Windows build's export --format xlsx: Debian's libxlsxwriter source
# package, built with its own CMake files and the project's toolchain (cmake/mingw-w64.cmake)
# into a static library, against Debian's zlib for mingw-w64 (libz-mingw-w64-dev, which the
# program links beside it).
PX_LIB=libxlsxwriter
PX_LIB_SOURCE=libxlsxwriter

# One change to the sources: they take MinGW for no Windows at all where they open files, and so
# open the workbook by its name in the system's ANSI code page; without that (and with minizip's
# Win32 file calls built in) they open it through the UTF-16 name made from our UTF-8 path, as
# for any other Windows compiler.
px_lib_prepare() {
  cd "$1"
  for f in src/utility.c src/packager.c; do
    sed -i '/^#ifdef __MINGW32__$/,/^#endif$/d' "$f"
  done
  sed -i 's/^    if(MSVC)$/    if(WIN32)/' CMakeLists.txt
}

px_lib_build() {
  local src=$1 arch=$2 out=$3
  local root
  root=$(cd "$PX_THIRDPARTY_SCRIPTS/../.." && pwd)
  # Numbers written the same whatever the system's locale (its own double formatting).
  cmake -S "$src" -B "$out/build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DPX_WIN_ARCH="$arch" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTS=OFF \
    -DBUILD_EXAMPLES=OFF -DUSE_DTOA_LIBRARY=ON
  cmake --build "$out/build" -j2
  cp "$out/build/libxlsxwriter.a" "$out/lib/"
  cp -R "$src/include/." "$out/include/"
  rm -rf "$out/build"
}
