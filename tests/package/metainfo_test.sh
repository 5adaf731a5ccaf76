#!/usr/bin/env bash
# appstreamcli validate on the AppStream metainfo the build made (without the network: the
# screenshot's address is not fetched).
#   metainfo_test.sh FILE      exit 0 passed, 1 failed, 77 skipped (no appstreamcli)
set -uo pipefail
command -v appstreamcli >/dev/null ||
    { echo "metainfo test SKIPPED: appstreamcli is not installed (make test-package installs it)"; exit 77; }
timeout -k 5 60 appstreamcli validate --no-net --explain "$1" ||
    { echo "metainfo test FAILED: appstreamcli validate does not accept $1"; exit 1; }
