#!/usr/bin/env bash
# Installs the Debian package into an empty root with dpkg and tries what it installed there:
# pxrepair --version, its man pages (compressed), the documents in /usr/share/doc/repairpx, a
# verification of a sample table, the links on the PATH, the desktop entry and the icon.
set -euo pipefail
deb=$(ls -1 "$@" | tail -1)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The root has none of the libraries the package depends on; the host provides them.
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" >"$root/dpkg.log" 2>&1 ||
  { cat "$root/dpkg.log" >&2; echo "package-test: dpkg -i failed" >&2; exit 1; }
fail() { echo "package-test: $*" >&2; exit 1; }
[ "$(readlink "$root/usr/bin/pxrepair")" = /opt/repairpx/pxrepair ] || fail "pxrepair is not linked on the PATH"
[ "$(readlink "$root/usr/bin/repairpx")" = /opt/repairpx/RepairPx ] || fail "repairpx is not linked on the PATH"
"$root/opt/repairpx/pxrepair" --version | grep -q '^pxrepair [0-9]' || fail "pxrepair --version"
man -l "$root/usr/share/man/man1/pxrepair.1.gz" 2>/dev/null | grep -q 'GETTING YOUR DATA BACK' || fail "man pxrepair"
man -l "$root/usr/share/man/man1/repairpx.1.gz" 2>/dev/null | grep -q 'repairpx' || fail "man repairpx"
[ ! -e "$root/usr/share/man/man1/pxrepair.1" ] || fail "an uncompressed man page is installed"
for doc in README.md copyright changelog.gz manual.txt; do
  [ -s "$root/usr/share/doc/repairpx/$doc" ] || fail "/usr/share/doc/repairpx/$doc is missing"
done
zcat "$root/usr/share/doc/repairpx/changelog.gz" | head -1 | grep -q '^repairpx (' || fail "the changelog"
grep -q '^Exec=repairpx %F$' "$root/usr/share/applications/repairpx.desktop" || fail "the desktop entry does not pass files"
cp -r "$root/opt/repairpx/DATA" "$root/work"
"$root/opt/repairpx/pxrepair" verify "$root/work/CUSTOMER.DB" >/dev/null || fail "pxrepair verify of a sample table"
[ -x "$root/opt/repairpx/RepairPx" ] || fail "the window is missing"
[ -f "$root/usr/share/applications/repairpx.desktop" ] || fail "the desktop entry is missing"
[ -f "$root/usr/share/icons/hicolor/32x32/apps/repairpx.png" ] || fail "the icon is missing"
dpkg-deb -f "$deb" Depends | grep -q libqt6 || fail "the package does not depend on Qt"
echo "package-test: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB) installs; pxrepair, man pages, documents, desktop entry and icon work"
