#!/usr/bin/env bash
# Builds libxlsxwriter for the Windows program (export --format xlsx) from Debian's source package,
# with the mingw-w64 compilers and Debian's zlib for them (libz-mingw-w64-dev), and installs the
# static library and its headers into the compilers' own folders, where the cross build finds
# them: /usr/<arch>-w64-mingw32/{lib,include}. Run by scripts/setup.sh as root, once per
# architecture (x86_64, i686); does nothing where the library is there already.
#
# One change to the sources: they take MinGW for no Windows at all where they open files, and so
# open the workbook by its name in the system's ANSI code page; without that (and with minizip's
# Win32 file calls built in) they open it through the UTF-16 name made from our UTF-8 path, as
# for any other Windows compiler.
set -euo pipefail

arch=${1:?usage: libxlsxwriter.sh x86_64|i686}
root=$(cd "$(dirname "$0")/../.." && pwd)
sysroot=/usr/${arch}-w64-mingw32
[ -f "$sysroot/lib/libxlsxwriter.a" ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # apt fetches as its own user
cd "$work"
# The source package (a deb-src line is needed: scripts/setup.sh makes one).
apt-get source -qq --download-only libxlsxwriter >apt.log 2>&1 || { cat apt.log; exit 1; }
dpkg-source -x -q libxlsxwriter_*.dsc src >/dev/null 2>&1
for f in src/src/utility.c src/src/packager.c; do
  sed -i '/^#ifdef __MINGW32__$/,/^#endif$/d' "$f"
done
sed -i 's/^    if(MSVC)$/    if(WIN32)/' src/CMakeLists.txt  # minizip's Win32 file calls, which that takes
cmake -S src -B build -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DPX_WIN_ARCH="$arch" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF \
  -DUSE_DTOA_LIBRARY=ON -DCMAKE_INSTALL_PREFIX="$sysroot" >build.log 2>&1 ||
  { cat build.log; exit 1; }
cmake --build build -j4 >>build.log 2>&1 || { tail -40 build.log; exit 1; }
cmake --install build >>build.log 2>&1 || { tail -20 build.log; exit 1; }
echo "setup: libxlsxwriter built for $arch-w64-mingw32 from Debian's source package"
