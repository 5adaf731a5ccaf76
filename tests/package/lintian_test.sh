#!/usr/bin/env bash
# lintian on the Debian package: no error, and no hardening tag (hardening-no-bindnow,
# hardening-no-fortify-functions, hardening-no-relro, hardening-no-pie, ...) at any level,
# overridden or not: the program is built with Debian's hardening flags. Other warnings
# and notes are shown, and pass.
#   lintian_test.sh PACKAGE.deb      exit 0 passed, 1 failed, 77 skipped (no lintian)
set -uo pipefail
deb=$1
command -v lintian >/dev/null ||
    { echo "lintian test SKIPPED: lintian is not installed (make test-package installs it)"; exit 77; }
[ -f "$deb" ] || { echo "lintian test FAILED: no package at $deb"; exit 1; }
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
# --show-overrides: a tag an override hides still shows (as "O:"), and is still caught.
timeout -k 10 600 lintian --fail-on error --display-info --show-overrides "$deb" >"$out" 2>&1
rc=$?
cat "$out"
case $rc in
    0) ;;
    124|137) echo "lintian test FAILED: lintian did not end within 600 s"; exit 1 ;;
    *) echo "lintian test FAILED: lintian reports errors (exit code $rc) in $deb"; exit 1 ;;
esac
# Tag lines are "X: package[ type]: tag [detail]".
hardening=$(grep -E '^[A-Z]: [^ ]+( [a-z]+)?: hardening-no-' "$out")
if [ -n "$hardening" ]; then
    echo "lintian test FAILED: the program is not hardened as Debian builds it:"
    echo "$hardening"
    exit 1
fi
echo "lintian test: no error and no hardening tag in $(basename "$deb")"
