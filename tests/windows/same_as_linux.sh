#!/usr/bin/env bash
# pxrepair.exe under Wine against the Linux build's pxrepair on every table of the corpus: the
# same exit codes, summaries and exported records, and after a repair the same files byte for
# byte. Exit 77 (skipped), saying why on a line of "[  SKIPPED ]", without the corpus or Wine. PX_SHARED_DIR in the
# environment names another shared folder, as it does for the other tests.
#   same_as_linux.sh LINUX_PXREPAIR WINDOWS_PXREPAIR CORPUS WINE
set -uo pipefail
linux=$(realpath "$1") windows=$(realpath "$2") corpus=${PX_SHARED_DIR:+$PX_SHARED_DIR/corpus} wine=${4:-}
corpus=${corpus:-$3}
[ -d "$corpus" ] || { echo "[  SKIPPED ] no corpus at $corpus"; exit 77; }
[ -x "$wine" ] || { echo "[  SKIPPED ] no Wine"; exit 77; }
[ -x "$linux" ] || { echo "[  SKIPPED ] no Linux pxrepair at $linux"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
differ() { echo "DIFFERS: $*"; fail=1; }

# Each table with its family in a folder of its own, once for each build.
tables=()
while IFS= read -r -d '' t; do
  rel=${t#"$corpus"/}
  dir=$(dirname "$rel")
  stem=$(basename "$rel"); stem=${stem%.*}
  for side in linux windows; do
    mkdir -p "$work/$side/$dir"
    find "$corpus/$dir" -maxdepth 1 -type f -iname "$stem.*" -exec cp {} "$work/$side/$dir/" \;
    chmod -R u+w "$work/$side/$dir"
  done
  tables+=("$rel")
done < <(find "$corpus" -type f \( -iname '*.db' \) -print0 | sort -z)
echo "${#tables[@]} tables"

# run SIDE OUT ARGS...: in that side's folder, its output, its errors, the exit code last. The
# Windows program writes the paths it names with backslashes (the tables' values are the same
# bytes): its messages, and with PATHS=all its output too, are compared with forward slashes.
run() {
  local side=$1 out=$2 rc; shift 2
  if [ "$side" = linux ]; then (cd "$work/$side" && "$linux" "$@") >"$out" 2>"$out.err"; rc=$?
  else
    (cd "$work/$side" && "$wine" "$windows" "$@") >"$out" 2>"$out.err"; rc=$?
    sed -i 's|\\|/|g' "$out.err"
    [ "${PATHS:-}" = all ] && sed -i 's|\\|/|g' "$out"
  fi
  # Wine's own messages (a prefix brought up to date, fixmes) are not the program's.
  grep -av -e '^wine: ' -e ':fixme:' -e ':err:' "$out.err" >>"$out"
  echo "exit $rc" >>"$out"
}

for cmd in verify describe; do
  run linux "$work/l.$cmd" "$cmd" "${tables[@]}"
  PATHS=all run windows "$work/w.$cmd" "$cmd" "${tables[@]}"
  cmp -s "$work/l.$cmd" "$work/w.$cmd" || { differ "$cmd"; diff "$work/l.$cmd" "$work/w.$cmd" | head -20; }
done
for t in "${tables[@]}"; do
  for fmt in csv json; do
    run linux "$work/l.export" export --format "$fmt" "$t"
    run windows "$work/w.export" export --format "$fmt" "$t"
    cmp -s "$work/l.export" "$work/w.export" || { differ "export --format $fmt $t"; diff "$work/l.export" "$work/w.export" | head -5; }
  done
done
# Every table into one SQLite database: the same tables, rows and indexes (each dumped as SQL).
if command -v sqlite3 >/dev/null; then
  folders=()
  while IFS= read -r -d '' d; do folders+=("${d#"$work/linux/"}"); done \
    < <(find "$work/linux" -mindepth 1 -maxdepth 1 -type d -print0 | sort -z)
  run linux "$work/l.sqlite" export --format sqlite -o all.sqlite "${folders[@]}"
  run windows "$work/w.sqlite" export --format sqlite -o all.sqlite "${folders[@]}"
  cmp -s "$work/l.sqlite" "$work/w.sqlite" || { differ "export --format sqlite"; diff "$work/l.sqlite" "$work/w.sqlite" | head -5; }
  cmp -s <(sqlite3 "$work/linux/all.sqlite" .dump) <(sqlite3 "$work/windows/all.sqlite" .dump) ||
    { differ "the SQLite databases"; diff <(sqlite3 "$work/linux/all.sqlite" .dump) <(sqlite3 "$work/windows/all.sqlite" .dump) | head -5; }
  # The report beside it: the same, the tables' paths with the platform's separators.
  cmp -s "$work/linux/all.sqlite.report.txt" <(sed 's|\\|/|g' "$work/windows/all.sqlite.report.txt") ||
    { differ "the export's report"; diff "$work/linux/all.sqlite.report.txt" <(sed 's|\\|/|g' "$work/windows/all.sqlite.report.txt") | head -5; }
  rm -f "$work"/{linux,windows}/all.sqlite{,.report.txt}
else
  differ "no sqlite3 to compare the databases with (scripts/setup.sh installs it)"
fi
# A repair: the same summary (the recovery folders' times aside) and the same rebuilt families.
run linux "$work/l.repair" repair "${tables[@]}"
PATHS=all run windows "$work/w.repair" repair "${tables[@]}"
stamp='s/[0-9]\{8\}-[0-9]\{6\}\(-[0-9]*\)\?/STAMP/g'
cmp -s <(sed "$stamp" "$work/l.repair") <(sed "$stamp" "$work/w.repair") ||
  { differ repair; diff <(sed "$stamp" "$work/l.repair") <(sed "$stamp" "$work/w.repair") | head -20; }
# (Windows keeps a replaced file's name as it was: "T.PX" where Linux writes "T.px" anew.)
while IFS= read -r -d '' f; do
  rel=${f#"$work/linux/"}
  other=$(find "$work/windows/$(dirname "$rel")" -maxdepth 1 -type f -iname "$(basename "$rel")" | head -1)
  cmp -s "$f" "$other" || differ "rebuilt file $rel"
done < <(find "$work/linux" -path '*/RECOVERY' -prune -o -type f -print0)
[ $fail -eq 0 ] && echo "the same on every table"
exit $fail
