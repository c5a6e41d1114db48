#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, then makes the Windows build's
# third-party libraries from Debian's source packages (scripts/thirdparty.sh). On a machine that
# has them all it asks dpkg once, finds the libraries in their cache and returns.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

packages=(g++ make cmake pkg-config qt6-base-dev libgl-dev fonts-nanum
          libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev xvfb xauth
          clang libclang-rt-14-dev dpkg-dev file man-db
          clang-format                # the format check of the sources
          libsqlite3-dev postgresql  # export --format sqlite, and the server its script is tried on
          libxlsxwriter-dev python3-openpyxl  # export --format xlsx, and a reader the tests read it with
          libz-mingw-w64-dev                  # zlib for the Windows builds' libxlsxwriter
          g++-mingw-w64-x86-64-posix wine wine64  # the Windows build and its tests under Wine
          g++-mingw-w64-i686-posix wine32         # the 32-bit one, its tests under 32-bit Wine
          nsis tcl sqlite3)  # the Windows installers; SQLite's amalgamation made from its source;
                             # the databases of both builds compared

status=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  grep -qx "$p installed" <<<"$status" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exec "$here/thirdparty.sh"
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # 32-bit Wine is a package of the i386 architecture, installed with what it recommends (the
  # 32-bit X, font and graphics libraries its windows need, which nothing else brings).
  rest=()
  wine32=no
  for p in "${missing[@]}"; do
    if [ "$p" = wine32 ]; then wine32=yes; else rest+=("$p"); fi
  done
  if [ "$wine32" = yes ]; then
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  fi
  apt-get update -qq
  [ ${#rest[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${rest[@]}"
  [ "$wine32" = no ] || apt-get install -y -qq wine32
  exec "$here/thirdparty.sh"
else
  echo "setup: missing Debian packages: ${missing[*]}" >&2
  echo "setup: install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
