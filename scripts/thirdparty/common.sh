# What every third-party library of the Windows build shares (sourced by scripts/thirdparty.sh):
# its source from Debian's source package of the same suite as this machine's, built with the
# mingw-w64 compilers for 64-bit and 32-bit Windows, and kept in the cache so that a second build
# takes it from there.
#
# A library's script (scripts/thirdparty/<name>.sh) sets
#   PX_LIB          its name (the script's), its stamp's in the cache
#   PX_LIB_SOURCE   the Debian source package
#   PX_LIB_NEEDS    optionally, the libraries it is built against, made first
# and defines
#   px_lib_prepare SRC         once, in the unpacked source (for example the amalgamation made)
#   px_lib_build SRC ARCH OUT  for one architecture (x86_64 or i686): headers into OUT/include,
#                              the static library into OUT/lib, with the compilers $CC and $AR;
#                              what it needs is in $PX_LIB_PREFIX/{include,lib}
# The cache: $PX_THIRDPARTY_DIR (build-thirdparty/ in the checkout), one folder per
# architecture, <arch>-w64-mingw32/{include,lib}, as the toolchain files look for them
# (cmake/mingw-w64.cmake), and a stamp per library that names the source's version and the
# script's digest: a new Debian version or a changed script builds it again.

px_say() { echo "setup: $*"; }

# The deb-src entries of the suites this machine installs from, when none is there: apt-get source
# needs them. Only Debian's own archive is taken; the file is ours, beside the system's.
px_ensure_deb_src() {
  if apt-get indextargets --format '$(IDENTIFIER)' 2>/dev/null | grep -qx Sources; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    px_say "Debian's source packages are not reachable (no deb-src line); as root, add one for" \
      "this system's suite and run apt-get update" >&2
    return 1
  fi
  local list=/etc/apt/sources.list.d/repairpx-deb-src.sources
  {
    # deb822 files: each stanza of Debian's archive again, as deb-src.
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && [ "$f" != "$list" ] || continue
      awk 'BEGIN { RS = ""; ORS = "\n\n" }
           /URIs:[^\n]*debian/ && /Types:[^\n]*deb/ {
             sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
    done
    # One-line lists: their "deb" lines of Debian's archive, as deb-src.
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      awk '$1 == "deb" && /debian/ {
             $1 = "deb-src"
             print "Types: deb-src"
             n = 2; if ($2 ~ /^\[/) { while ($n !~ /\]$/) n++; n++ }
             print "URIs: " $n; print "Suites: " $(n + 1)
             comps = ""; for (i = n + 2; i <= NF; i++) comps = comps " " $i
             print "Components:" comps; print "" }' "$f"
    done
  } >"$list.new"
  if [ ! -s "$list.new" ]; then
    rm -f "$list.new"
    px_say "no Debian archive found in the apt sources to take a deb-src line from" >&2
    return 1
  fi
  mv "$list.new" "$list"
  px_say "added $list (Debian's source packages, for the Windows build's libraries)"
  px_apt update -qq
}

# apt-get, waiting while another process holds dpkg's or apt's lock (and trying again a few times
# when it gave up all the same).
px_apt() {
  local try
  for try in 1 2 3 4 5 6; do
    apt-get -o DPkg::Lock::Timeout=120 "$@" && return 0
    [ $try -lt 6 ] && sleep 10
  done
  return 1
}

# The digest of a library's script and of this file: a change of either builds it again.
px_lib_digest() {
  cat "$PX_THIRDPARTY_SCRIPTS/common.sh" "$PX_THIRDPARTY_SCRIPTS/$PX_LIB.sh" | sha256sum | cut -c1-16
}

# The version of the source package that apt-get source fetches.
px_lib_version() {
  apt-cache showsrc "$PX_LIB_SOURCE" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -V | tail -1
}

# Builds the library for both architectures unless the cache holds this version already.
px_lib_make() {
  local version digest stamp arch
  version=$(px_lib_version)
  if [ -z "$version" ]; then
    # Without Debian's source lists (a user who cannot add them) a library in the cache is taken
    # as it is.
    if [ -f "$PX_THIRDPARTY_DIR/x86_64-w64-mingw32/.$PX_LIB.stamp" ] &&
       [ -f "$PX_THIRDPARTY_DIR/i686-w64-mingw32/.$PX_LIB.stamp" ]; then
      return 0
    fi
    px_say "apt-cache knows no source package $PX_LIB_SOURCE" >&2
    return 1
  fi
  digest=$(px_lib_digest)
  stamp="$PX_LIB $version $digest"
  local fresh=yes
  for arch in x86_64 i686; do
    [ "$(cat "$PX_THIRDPARTY_DIR/$arch-w64-mingw32/.$PX_LIB.stamp" 2>/dev/null)" = "$stamp" ] ||
      fresh=no
  done
  [ $fresh = yes ] && return 0

  px_say "building $PX_LIB $version for 64-bit and 32-bit Windows from Debian's source package"
  local work
  work=$(mktemp -d "$PX_THIRDPARTY_DIR/.work-$PX_LIB.XXXXXX")
  (
    set -e
    cd "$work"
    apt-get source -qq "$PX_LIB_SOURCE=$version" >apt-source.log 2>&1 ||
      { cat apt-source.log >&2; exit 1; }
    src=$(find . -mindepth 1 -maxdepth 1 -type d | head -1)
    [ -n "$src" ] || { echo "apt-get source left no folder" >&2; exit 1; }
    src=$(cd "$src" && pwd)
    px_lib_prepare "$src"
    # Both architectures at once (each compiles on a core of its own).
    pids=()
    for arch in x86_64 i686; do
      (
        out="$work/out-$arch"
        mkdir -p "$out/include" "$out/lib"
        CC=$arch-w64-mingw32-gcc-posix AR=$arch-w64-mingw32-ar \
          PX_LIB_PREFIX="$PX_THIRDPARTY_DIR/$arch-w64-mingw32" px_lib_build "$src" "$arch" "$out"
      ) >"$work/build-$arch.log" 2>&1 &
      pids+=($!)
    done
    status=0
    for i in 0 1; do
      wait "${pids[$i]}" || { status=1; cat "$work/build-$([ $i = 0 ] && echo x86_64 || echo i686).log" >&2; }
    done
    exit $status
  ) || { rm -rf "$work"; px_say "$PX_LIB could not be built" >&2; return 1; }
  for arch in x86_64 i686; do
    local into="$PX_THIRDPARTY_DIR/$arch-w64-mingw32"
    mkdir -p "$into/include" "$into/lib"
    cp -R "$work/out-$arch/include/." "$into/include/"
    cp -R "$work/out-$arch/lib/." "$into/lib/"
    echo "$stamp" >"$into/.$PX_LIB.stamp"
  done
  rm -rf "$work"
  px_say "$PX_LIB $version is in $PX_THIRDPARTY_DIR"
}
