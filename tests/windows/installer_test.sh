#!/usr/bin/env bash
# The installer under Wine, in a Wine prefix of this test's own: a silent install puts the program
# folder in Program Files, the Start-menu entries of the window and the manual and the uninstaller
# in Windows' list of programs; a silent uninstall takes every one of them away again, and the
# prefix holds afterwards what it held before. Exit 77 (skipped) without the installer or Wine.
#   installer_test.sh SETUP.exe WINE
set -uo pipefail
setup=$(realpath "$1" 2>/dev/null) wine=${2:-}
[ -f "$setup" ] || { echo "[  SKIPPED ] no installer at $1 (is nsis installed?)"; exit 77; }
[ -x "$wine" ] || { echo "[  SKIPPED ] no Wine"; exit 77; }
"$wine" --version >/dev/null 2>&1 || { echo "[  SKIPPED ] $wine does not run here"; exit 77; }

work=$(mktemp -d)
export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
server=$(dirname "$wine")/wineserver
[ -x "$server" ] || server=wineserver
cleanup() { "$server" -k >/dev/null 2>&1; rm -rf "$work"; }
trap cleanup EXIT
fail=0
check() { if ! eval "$1"; then echo "FAILED: $2"; fail=1; fi; }

c="$WINEPREFIX/drive_c"
# The prefix made whole before anything is looked at: on a busy machine the first start can go on
# making it after wineboot returned, so a program is run in it until it stands.
"$wine" wineboot -i >/dev/null 2>&1
"$server" -w
for try in $(seq 1 30); do
  "$wine" cmd /c exit >/dev/null 2>&1
  "$server" -w
  [ -d "$c/Program Files" ] && [ -f "$WINEPREFIX/system.reg" ] && break
  sleep 2
done
# What the prefix holds apart from the system's own folder and the temporary files (the
# uninstaller runs from a copy of itself there).
snapshot() { (cd "$c" && find . -path ./windows -prune -o -ipath '*/temp' -prune -o -print | sort); }
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\RepairPx'
registered() { "$wine" reg query "$key" /reg:64 >/dev/null 2>&1 || "$wine" reg query "$key" >/dev/null 2>&1; }
before=$(snapshot)

"$wine" "$setup" /S
"$server" -w
folder=""
for f in "$c/Program Files/RepairPx" "$c/Program Files (x86)/RepairPx"; do [ -d "$f" ] && folder=$f; done
check '[ -n "$folder" ]' "the program folder in Program Files"
for f in RepairPx.exe pxrepair.exe MANUAL.txt README.txt Uninstall.exe DATA/CUSTOMER.DB; do
  check '[ -f "$folder/$f" ]' "$f installed"
done
menu="$c/ProgramData/Microsoft/Windows/Start Menu/Programs/RepairPx"
check '[ -f "$menu/RepairPx.lnk" ]' "the window's Start-menu entry"
check '[ -f "$menu/RepairPx manual.lnk" ]' "the manual's Start-menu entry"
check registered "the uninstaller in Windows' list of programs"
check 'cmp -s "$folder/pxrepair.exe" "$(dirname "$setup")/bin/pxrepair.exe"' "the program installed as built"

"$wine" "$folder/Uninstall.exe" /S
"$server" -w
check '[ ! -e "$folder" ]' "the program folder removed"
check '[ ! -e "$menu" ]' "the Start-menu entries removed"
check '! registered' "the uninstaller's entry removed"
after=$(snapshot)
check '[ "$before" = "$after" ]' "nothing left behind: $(diff <(echo "$before") <(echo "$after") | head -5)"
[ $fail -eq 0 ] && echo "installed and uninstalled, nothing left behind"
exit $fail
