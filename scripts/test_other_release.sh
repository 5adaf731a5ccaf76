#!/usr/bin/env bash
# The README's first steps on the other supported Debian release: on a fresh minimal system
# of it (a debootstrap chroot from this machine's own Debian mirror, with make, git, sudo
# and ca-certificates, as a new user starts), `make test-no-server` installs that release's
# packages, builds everything and runs every test that needs no sound server. A header or a
# package name that only one release has fails here, on a machine of the other.
#
#   test_other_release.sh SOURCE_FOLDER WORK_FOLDER [SUITE]
#
# SUITE is the release to test (bookworm or trixie); by default the supported one this
# machine does not run. The source tree's files (those git tracks, and new ones it does not
# ignore) are copied in as they are. WORK_FOLDER keeps the debootstrapped system as a
# tarball; the system itself is made anew each run and removed after it (kept after a
# failure, for a look, until the next run). JOBS (2) is passed on to make; TARGET
# (test-no-server) names what make is asked for, TARGET=test the sound-server tests as well.
#
# Exit code 0 passed, 1 failed (the line "other release FAILED: ..." says what), 77 skipped
# (the line "other release SKIPPED: ..." says why).
set -uo pipefail

SUPPORTED=(bookworm trixie)
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: $0 SOURCE_FOLDER WORK_FOLDER [SUITE]" >&2
    exit 2
fi
source_folder=$(readlink -f "$1")
work=$(readlink -m "$2")
root="$work/root"
cache="$work/cache"
log="$work/step.log"
started=$SECONDS
jobs=${JOBS:-2}
target=${TARGET:-test-no-server}

CHROOT_WHAT="other release"
# shellcheck source=debian_chroot.sh
. "$(dirname "$0")/debian_chroot.sh"

this=$(machine_release)
SUITE=${3:-}
if [ -z "$SUITE" ]; then
    for s in "${SUPPORTED[@]}"; do
        [ "$s" != "$this" ] && SUITE=$s && break
    done
fi
[[ " ${SUPPORTED[*]} " == *" $SUITE "* ]] ||
    fail "$SUITE is not a supported release (${SUPPORTED[*]})"
say "this machine runs ${this:-an unknown release}; testing on $SUITE"
command -v git >/dev/null || skip "git is not installed"
files=$(git -C "$source_folder" ls-files --cached --others --exclude-standard) ||
    fail "$source_folder is not a git work tree"

fresh_system sys

run_step "apt-get update" 300 "${IN_ROOT[@]}" apt-get "${APT_OPTIONS[@]}" update
run_step "apt-get install make git sudo ca-certificates" 900 \
    "${IN_ROOT[@]}" apt-get "${APT_OPTIONS[@]}" install make git sudo ca-certificates
say "  $(in_root sh -c '. /etc/os-release; echo "$PRETTY_NAME"')"

# The files as they are in the work tree (one deleted but not yet committed is left out).
mkdir -p "$root/root/klavetta" || fail "cannot create the source folder in $root"
(cd "$source_folder" && while IFS= read -r f; do [ -e "$f" ] && printf '%s\0' "$f"; done <<<"$files" |
    tar --null -T - -cf -) | tar -C "$root/root/klavetta" -xf - ||
    fail "cannot copy $source_folder into $root"
say "copied $(wc -l <<<"$files") files of $source_folder"

STEP_TAIL=150
run_step "make $target (packages, build, tests)" 5400 \
    "${IN_ROOT[@]}" CI=true sh -c 'cd /root/klavetta && exec make "$1" JOBS="$2"' sh "$target" "$jobs"
grep -E '^([0-9]+% tests passed|Total Test time|skipped )' "$log" |
    sed 's/^/  /'
say "passed on $SUITE"
