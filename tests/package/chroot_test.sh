#!/usr/bin/env bash
# The Debian package as a user meets it: on a fresh minimal Debian of the release this
# machine runs (a debootstrap chroot from this machine's own Debian mirror),
# `apt-get install ./klavetta_*.deb` pulls in Qt 6 and SDL 2 by itself, the program runs,
# its desktop entry and metainfo validate, and `apt-get remove klavetta` leaves no file of
# the package behind.
#
#   chroot_test.sh PACKAGE.deb WORK_FOLDER VERSION
#
# WORK_FOLDER keeps the cache: the debootstrapped system as a tarball and the packages apt
# downloaded, so that a second run neither debootstraps nor downloads again. Each run
# unpacks a fresh system from the tarball into WORK_FOLDER/root and removes it at the end
# (it is kept after a failure, for a look, until the next run).
#
# Exit code 0 passed, 1 failed (the line "chroot test FAILED: ..." says what), 77 skipped
# (no chroot can be built here: not root, no debootstrap, no mirror reachable; the line
# "chroot test SKIPPED: ..." says why). Every step has a time limit; mounts made under
# WORK_FOLDER are undone on every exit, and a run begins by undoing any a killed run left.
set -uo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 PACKAGE.deb WORK_FOLDER VERSION" >&2
    exit 2
fi
deb=$(readlink -f "$1")
work=$(readlink -m "$2")
version=$3
root="$work/root"
cache="$work/cache"
log="$work/step.log"
started=$SECONDS

CHROOT_WHAT="chroot test"
# shellcheck source=../../scripts/debian_chroot.sh
. "$(dirname "$0")/../../scripts/debian_chroot.sh"
# The release this machine runs: the package is built against its libraries, so it is
# installed on a fresh system of the same release.
SUITE=$(machine_release)

# --- What is needed to build a chroot at all (fresh_system checks the rest) ---------------
[ -f "$deb" ] || fail "no package at $1 (make package makes it)"
for tool in debootstrap dpkg-deb; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (make test-package installs it)"
done

fresh_system

# --- Install -------------------------------------------------------------------------------
run_step "apt-get update in the chroot" 300 "${IN_ROOT[@]}" apt-get "${APT_OPTIONS[@]}" update

for p in libqt6widgets6 libsdl2-2.0-0 klavetta; do
    if in_root dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'ok installed'; then
        fail "the chroot is not fresh: $p is installed before the package"
    fi
done

# The package's paths, and which of them the system has before (/usr, /usr/bin, ...).
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/\?$' \
    >"$work/contents.txt" || fail "dpkg-deb cannot read $deb"
: >"$work/there-before.txt"
while read -r path; do
    if [ -e "$root$path" ] || [ -L "$root$path" ]; then echo "$path" >>"$work/there-before.txt"; fi
done <"$work/contents.txt"

cp "$deb" "$root/tmp/" && chmod 644 "$root/tmp/$(basename "$deb")"
cp -n "$cache/archives/"*.deb "$root/var/cache/apt/archives/" 2>/dev/null
run_step "apt-get install ./$(basename "$deb")" 900 \
    "${IN_ROOT[@]}" sh -c 'cd /tmp && exec apt-get "$@"' sh "${APT_OPTIONS[@]}" install "./$(basename "$deb")"
say "  $(grep -E 'Need to get|newly installed' "$log" | tr '\n' ' ')"
cp -n "$root/var/cache/apt/archives/"*.deb "$cache/archives/" 2>/dev/null

depends=$(in_root dpkg-query -W -f='${Depends}' klavetta 2>/dev/null)
say "Depends: $depends"
# Each dependency's first choice, without its version: the release's own names (Debian 13's
# libqt6core6t64 and libpipewire-0.3-0t64, Debian 12's libqt6core6 and libpipewire-0.3-0).
needed=$(tr ',' '\n' <<<"$depends" | sed -e 's/|.*//' -e 's/(.*)//' -e 's/:any//' | tr -d ' ')
for p in klavetta $needed; do
    in_root dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' ||
        fail "apt-get install did not install $p"
done
for p in libqt6widgets6 libsdl2-2.0-0 libpulse0; do
    grep -qx "$p" <<<"$needed" || fail "the package does not depend on $p: $depends"
done
grep -q '^libpipewire-0\.3-0' <<<"$needed" || fail "the package does not depend on libpipewire: $depends"
say "installed: $(in_root dpkg-query -W -f='${Package} ${Version}, ${Installed-Size} KiB' klavetta)"
in_root dpkg -L klavetta >"$work/dpkg-L.txt" || fail "dpkg -L klavetta failed"

# --- The program ---------------------------------------------------------------------------
run_step "klavetta --version" 30 "${IN_ROOT[@]}" klavetta --version
grep -qF "$version" "$log" || fail "klavetta --version does not say $version: $(cat "$log")"
say "  $(head -n 1 "$log")"

run_step "SDL_AUDIODRIVER=disk klavetta --list-devices" 30 \
    "${IN_ROOT[@]}" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/tmp/klavetta.raw klavetta --list-devices
say "  $(tr '\n' ';' <"$log")"

# Without a display the window's platform plugin (Qt's xcb, from libqt6gui6) is loaded and
# finds none: the program says so and exits with 1. A missing plugin would abort instead.
timeout -k 5 30 chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root \
    SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/tmp/klavetta.raw klavetta >"$log" 2>&1
rc=$?
if [ "$rc" != 1 ] || ! grep -q 'no display to open the window on' "$log"; then
    cat "$log"
    fail "klavetta without a display: exit code $rc, not 1 with 'no display to open the window on'"
fi
say "klavetta without a display: $(grep 'no display' "$log")"

# The window on Qt's offscreen platform, playing on the disk driver; SIGTERM ends it cleanly.
timeout --preserve-status -k 5 4 chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root \
    QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/tmp/klavetta.raw \
    klavetta >"$log" 2>&1
rc=$?
if [ "$rc" != 0 ] || [ ! -s "$root/tmp/klavetta.raw" ]; then
    cat "$log"
    fail "the window (offscreen, disk driver) did not end with 0 on SIGTERM after playing: exit code $rc"
fi
say "the window ran offscreen for 4 s, played $(stat -c %s "$root/tmp/klavetta.raw") bytes into the disk driver's file and ended with 0 on SIGTERM"

# --- The files a desktop reads -------------------------------------------------------------
entry="$root/usr/share/applications/klavetta.desktop"
metainfo="$root/usr/share/metainfo/io.github.klavetta.Klavetta.metainfo.xml"
for f in /usr/bin/klavetta /usr/share/applications/klavetta.desktop \
         /usr/share/icons/hicolor/scalable/apps/klavetta.svg /usr/share/man/man1/klavetta.1.gz \
         /usr/share/metainfo/io.github.klavetta.Klavetta.metainfo.xml \
         /usr/share/doc/klavetta/copyright; do
    grep -qx "$f" "$work/dpkg-L.txt" || fail "the package does not hold $f"
done
if command -v desktop-file-validate >/dev/null; then
    run_step "desktop-file-validate the installed desktop entry" 30 desktop-file-validate "$entry"
else
    say "desktop-file-validate is not installed: the desktop entry is not validated"
fi
if command -v appstreamcli >/dev/null; then
    run_step "appstreamcli validate the installed metainfo" 60 appstreamcli validate --no-net "$metainfo"
else
    say "appstreamcli is not installed: the metainfo is not validated"
fi

# --- Remove: nothing of ours is left -------------------------------------------------------
run_step "apt-get remove klavetta" 300 "${IN_ROOT[@]}" apt-get "${APT_OPTIONS[@]}" remove klavetta
# Left: a file or link the package listed, or a path of the package's that was not there
# before it and that no other package owns now (the folders of the icon theme that came
# with Qt, say, stay with that package).
left=""
while read -r path; do
    [ -d "$root$path" ] && [ ! -L "$root$path" ] && continue   # folders: below
    if [ -e "$root$path" ] || [ -L "$root$path" ]; then left="$left $path"; fi
done <"$work/dpkg-L.txt"
while read -r path; do
    grep -qxF "$path" "$work/there-before.txt" && continue
    [ -e "$root$path" ] || [ -L "$root$path" ] || continue
    in_root dpkg-query -S "$path" >/dev/null 2>&1 || left="$left $path"
done <"$work/contents.txt"
[ -z "$left" ] || fail "apt-get remove klavetta left:$left"
status=$(in_root dpkg-query -W -f='${Status}' klavetta 2>/dev/null)
case "$status" in
    ""|*not-installed) ;;
    *) fail "after apt-get remove, dpkg says klavetta is '$status'" ;;
esac
say "apt-get remove klavetta left none of the package's $(wc -l <"$work/dpkg-L.txt") paths"
say "passed"
