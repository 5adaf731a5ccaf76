#!/usr/bin/env bash
# lintian on the Debian package: no error (warnings and notes are shown, and pass).
#   lintian_test.sh PACKAGE.deb      exit 0 passed, 1 failed, 77 skipped (no lintian)
set -uo pipefail
deb=$1
command -v lintian >/dev/null ||
    { echo "lintian test SKIPPED: lintian is not installed (make test-package installs it)"; exit 77; }
[ -f "$deb" ] || { echo "lintian test FAILED: no package at $deb"; exit 1; }
timeout -k 10 600 lintian --fail-on error --display-info "$deb"
rc=$?
case $rc in
    0) echo "lintian test: no error in $(basename "$deb")" ;;
    124|137) echo "lintian test FAILED: lintian did not end within 600 s"; exit 1 ;;
    *) echo "lintian test FAILED: lintian reports errors (exit code $rc) in $deb"; exit 1 ;;
esac
