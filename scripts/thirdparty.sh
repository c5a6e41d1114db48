#!/usr/bin/env bash
# The third-party libraries of the Windows build, one script each in scripts/thirdparty/, built
# from Debian's source packages with the mingw-w64 compilers into the cache (build-thirdparty/, or
# PX_THIRDPARTY_DIR) unless it holds them already. Called by scripts/setup.sh.
#   scripts/thirdparty.sh [LIBRARY...]    (default: every one)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export PX_THIRDPARTY_SCRIPTS="$root/scripts/thirdparty"
export PX_THIRDPARTY_DIR="${PX_THIRDPARTY_DIR:-$root/build-thirdparty}"
mkdir -p "$PX_THIRDPARTY_DIR"
# shellcheck source=thirdparty/common.sh
. "$PX_THIRDPARTY_SCRIPTS/common.sh"

libs=("$@")
if [ ${#libs[@]} -eq 0 ]; then
  for f in "$PX_THIRDPARTY_SCRIPTS"/*.sh; do
    [ "$(basename "$f")" = common.sh ] || libs+=("$(basename "$f" .sh)")
  done
fi

# One build at a time in one cache (two make runs, or two checkouts sharing a cache).
exec 9>"$PX_THIRDPARTY_DIR/.lock"
flock 9
# Each library after those it names in PX_LIB_NEEDS (their headers and libraries are then in the
# cache, under $PX_LIB_PREFIX while it builds), each once.
done_libs=" "
make_lib() {
  local lib=$1 need
  case "$done_libs" in *" $lib "*) return 0 ;; esac
  [ -f "$PX_THIRDPARTY_SCRIPTS/$lib.sh" ] || { px_say "no script for the library $lib" >&2; return 1; }
  for need in $(PX_LIB_NEEDS=""; . "$PX_THIRDPARTY_SCRIPTS/$lib.sh"; echo "$PX_LIB_NEEDS"); do
    make_lib "$need"
  done
  (
    unset -f px_lib_prepare px_lib_build
    PX_LIB_NEEDS=""
    # shellcheck source=/dev/null
    . "$PX_THIRDPARTY_SCRIPTS/$lib.sh"
    version=$(px_lib_version || true)
    if [ -z "$version" ] && [ ! -f "$PX_THIRDPARTY_DIR/x86_64-w64-mingw32/.$lib.stamp" ]; then
      px_ensure_deb_src
    fi
    px_lib_make
  )
  done_libs="$done_libs$lib "
}
for lib in "${libs[@]}"; do make_lib "$lib"; done
