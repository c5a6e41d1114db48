#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. On a machine that has them all
# it asks dpkg once and returns.
set -euo pipefail

packages=(g++ make cmake pkg-config qt6-base-dev libgl-dev fonts-nanum
          libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev xvfb xauth
          clang libclang-rt-14-dev dpkg-dev file man-db
          libsqlite3-dev postgresql  # export --format sqlite, and the server its script is tried on
          libxlsxwriter-dev python3-openpyxl  # export --format xlsx, and a reader the tests read it with
          g++-mingw-w64-x86-64-posix wine wine64  # the Windows build and its tests under Wine
          libz-mingw-w64-dev                      # zlib for the Windows builds' libxlsxwriter
          g++-mingw-w64-i686-posix wine32)        # the 32-bit one, its tests under 32-bit Wine

status=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  grep -qx "$p installed" <<<"$status" || missing+=("$p")
done
# What the Windows builds take from Debian's source packages, built here once for each of their
# architectures (scripts/mingw/).
mingw=()
for arch in x86_64 i686; do
  [ -f /usr/$arch-w64-mingw32/lib/libxlsxwriter.a ] || mingw+=("$arch")
done
[ ${#missing[@]} -eq 0 ] && [ ${#mingw[@]} -eq 0 ] && exit 0

if [ ${#missing[@]} -eq 0 ]; then
  :
elif [ "$(id -u)" -eq 0 ]; then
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
else
  echo "setup: missing Debian packages: ${missing[*]}" >&2
  echo "setup: install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi

[ ${#mingw[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: libxlsxwriter is not built for the Windows compilers (${mingw[*]}):" >&2
  echo "setup: run scripts/setup.sh as root once, which builds it from Debian's source package" >&2
  exit 1
fi
# Source packages need a deb-src line; Debian's own archive, as the binary lines name it.
if ! grep -rqs -e '^deb-src' -e '^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  cat >/etc/apt/sources.list.d/repairpx-deb-src.sources <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  apt-get update -qq
fi
here=$(cd "$(dirname "$0")" && pwd)
for arch in "${mingw[@]}"; do
  "$here/mingw/libxlsxwriter.sh" "$arch"
done
