#!/usr/bin/env bash
# Prints why each skipped test of the last ctest run in a build folder skipped: CTest shows a
# skipped test's name only, and its output (GoogleTest's "Skipped" and the reason after it)
# stays in Testing/Temporary/LastTest.log.
#
#   skip_reasons.sh BUILD_FOLDER
set -uo pipefail
log="${1:?usage: $0 BUILD_FOLDER}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
    # GoogleTest: "file:line: Skipped", the reason on the lines that follow, then
    # "[  SKIPPED ] Suite.Name (n ms)".
    / Skipped$/ { reason = ""; collecting = 1; next }
    /^\[  SKIPPED \] / && collecting {
        name = $4
        gsub(/[ \t\r\n]+$/, "", reason)
        gsub(/\n+/, "; ", reason)
        print "skipped " name ": " (reason == "" ? "(no reason given)" : reason)
        collecting = 0
        next
    }
    collecting {
        if ($0 == "" && reason == "") next
        reason = reason (reason == "" ? "" : "\n") $0
    }
    /^<end of output>$/ { collecting = 0 }
' "$log"
