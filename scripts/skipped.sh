#!/usr/bin/env bash
# The tests a ctest run skipped, counted and each with its reason, from the run's log:
#   scripts/skipped.sh NAME BUILD_FOLDER
# A GoogleTest test's reason is the line after its "Skipped" (GTEST_SKIP() << reason); a script's
# is its line "[  SKIPPED ] reason" (tests/windows/*.sh).
set -uo pipefail
name=$1 log=$2/Testing/Temporary/LastTest.log
[ -f "$log" ] || { echo "test: $name: no ctest log in $2"; exit 0; }
awk -v name="$name" '
  /^[0-9]+\/[0-9]+ Test: / { test = $3; out = 0; last = ""; why = ""; after = 0; ran++; next }
  /^Output:$/ { out = 1; getline; next }
  /^<end of output>$/ { out = 0; next }
  out {
    if (after) { why = ($0 ~ /^\[  SKIPPED \]/) ? "(no reason given)" : $0; after = 0 }
    if ($0 ~ /: Skipped$/) after = 1
    if ($0 ~ /^\[  SKIPPED \] / && why == "") { last = substr($0, 14); next }
    if ($0 != "") last = $0
    next
  }
  /^Skip regular expression found in output/ {
    skipped++; reasons = reasons "\n  " test ": " (why != "" ? why : last)
  }
  END { printf "test: %s: %d of %d tests skipped%s\n", name, skipped, ran, reasons }
' "$log"
