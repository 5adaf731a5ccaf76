#!/usr/bin/env bash
# The Debian package as a user meets it: on a fresh minimal Debian 12 (a debootstrap chroot
# from this machine's own Debian mirror) `apt-get install ./klavetta_*.deb` pulls in Qt 6
# and SDL 2 by itself, the program runs, its desktop entry and metainfo validate, and
# `apt-get remove klavetta` leaves no file of the package behind.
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

SKIP=77
SUITE=bookworm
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

say() { echo "chroot test: $*"; }
skip() {
    echo "chroot test SKIPPED: $*"
    exit $SKIP
}
fail() {
    echo "chroot test FAILED: $*"
    exit 1
}

# Every mount point at or below the work folder, deepest first.
mounts_under_work() {
    awk -v w="$work" '$2 == w || index($2, w "/") == 1 { print $2 }' /proc/self/mounts |
        sort -r
}
unmount_all() {
    local m try
    for try in 1 2 3; do
        [ -z "$(mounts_under_work)" ] && return 0
        for m in $(mounts_under_work); do
            umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
        done
    done
    [ -z "$(mounts_under_work)" ]
}
# Removes a system folder only once nothing is mounted below it, and never crosses into
# another file system.
remove_tree() {
    [ -e "$1" ] || return 0
    if ! unmount_all; then
        echo "chroot test: still mounted, so $1 is kept: $(mounts_under_work | tr '\n' ' ')"
        return 1
    fi
    rm -rf --one-file-system "$1"
}

cleanup() {
    local rc=$?
    trap - EXIT INT TERM HUP
    kill_inside
    if ! unmount_all; then
        echo "chroot test FAILED: could not unmount $(mounts_under_work | tr '\n' ' ')"
        rc=1
    elif [ "$rc" = 0 ]; then
        remove_tree "$root" || rc=1
    elif [ -d "$root" ]; then
        echo "chroot test: the system is kept for a look in $root (the next run removes it)"
    fi
    say "ended after $((SECONDS - started)) s"
    exit "$rc"
}
# Every process whose root folder is the chroot (apt and dpkg hold off SIGTERM while they
# unpack): killed, so that nothing inside holds a mount.
kill_inside() {
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -KILL "${p#/proc/}" 2>/dev/null
    done
    return 0
}
step_pid=""
interrupted() {
    local waited
    if [ -n "$step_pid" ]; then
        kill -TERM "$step_pid" 2>/dev/null
        for waited in 1 2 3 4 5 6 7 8 9 10; do
            kill -0 "$step_pid" 2>/dev/null || break
            sleep 1
        done
        kill_inside
    fi
    echo "chroot test FAILED: interrupted by a signal"
    exit 1
}
trap cleanup EXIT
trap interrupted INT TERM HUP

# run_step "what it does" SECONDS COMMAND...: runs the command with a time limit, its
# output to the step log; on failure shows the log's end and says what failed.
run_step() {
    local what=$1 limit=$2 rc t0=$SECONDS
    shift 2
    # In the background, so that a signal to this script is handled at once (the trap below
    # stops the step) rather than when the step ends.
    timeout -k 10 "$limit" "$@" >"$log" 2>&1 &
    step_pid=$!
    wait "$step_pid"
    rc=$?
    step_pid=""
    if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
        tail -n 40 "$log"
        fail "$what: no end after $limit s"
    elif [ "$rc" != 0 ]; then
        tail -n 40 "$log"
        fail "$what (exit code $rc)"
    fi
    say "$what: done in $((SECONDS - t0)) s"
}

# A command inside the system, with a clean environment (no display, no host variables):
# "${IN_ROOT[@]}" COMMAND... under run_step, or in_root COMMAND... (two minutes at most).
IN_ROOT=(chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
         HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive)
in_root() { timeout -k 5 120 "${IN_ROOT[@]}" "$@"; }
# No fsync by dpkg: the system is thrown away after the test.
APT_OPTIONS=(-q -y -o Acquire::Retries=3 -o Acquire::http::Timeout=60 -o Dpkg::Use-Pty=0
             -o Dpkg::Options::=--force-unsafe-io)

# --- What is needed to build a chroot at all ----------------------------------------------
[ -f "$deb" ] || fail "no package at $1 (make package makes it)"
[ "$(id -u)" = 0 ] || skip "debootstrap, chroot and mount need root, and this runs as $(id -un)"
for tool in debootstrap chroot mount timeout dpkg-deb; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (make test-package installs it)"
done

# The Debian archive this machine installs from: "URI SUITE COMPONENT..." for each entry of
# /etc/apt/sources.list and sources.list.d (one-line and deb822 forms).
host_sources() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" | awk '$1 == "deb" && NF >= 4 { $1 = ""; print }'
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk '
            function flush() {
                if (types ~ /(^| )deb( |$)/ && enabled !~ /^[Nn]o/)
                    for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++) print uri[u], suite[s], comps
                types = ""; enabled = ""; comps = ""; nu = 0; ns = 0
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "") }
            key == "types" { types = $0 }
            key == "enabled" { enabled = $0 }
            key == "uris" { nu = split($0, uri, " ") }
            key == "suites" { ns = split($0, suite, " ") }
            key == "components" { comps = $0 }
            END { flush() }' "$f"
    done
}
sources=$(host_sources)
mirror=$(awk -v s="$SUITE" '$2 == s { print $1; exit }' <<<"$sources")
if [ -z "$mirror" ]; then
    mirror=$(awk '$1 ~ /\/debian\/?$/ { print $1; exit }' <<<"$sources")
fi
mirror=${mirror%/}
[ -n "$mirror" ] || skip "no Debian mirror in /etc/apt/sources.list* to debootstrap $SUITE from"
say "mirror $mirror, suite $SUITE"

mkdir -p "$work" "$cache/archives" || fail "cannot create $work"
if ! timeout -k 5 60 /usr/lib/apt/apt-helper download-file "$mirror/dists/$SUITE/InRelease" \
        "$work/InRelease" >"$log" 2>&1; then
    tail -n 5 "$log"
    skip "the mirror $mirror does not answer (no network?)"
fi

# --- A fresh system: from the cached tarball, debootstrapped once --------------------------
remove_tree "$root" || fail "a previous run's system in $root cannot be removed"
remove_tree "$work/base" || fail "a previous run's debootstrap in $work/base cannot be removed"
tarball="$cache/$SUITE-minbase-$(printf '%s' "$mirror" | md5sum | cut -c1-8).tar"
if [ ! -f "$tarball" ]; then
    say "no cached system: debootstrap --variant=minbase $SUITE (a few minutes, once)"
    run_step "debootstrap $SUITE from $mirror" 900 \
        debootstrap --variant=minbase "$SUITE" "$work/base" "$mirror"
    unmount_all || fail "debootstrap left mounts behind: $(mounts_under_work | tr '\n' ' ')"
    run_step "pack the system into $tarball" 300 \
        tar -C "$work/base" --numeric-owner -cf "$tarball.part" .
    mv "$tarball.part" "$tarball"
    remove_tree "$work/base"
else
    say "cached system: $tarball"
fi
mkdir -p "$root"
run_step "unpack a fresh system" 300 tar -C "$root" --numeric-owner -xpf "$tarball"

# Apt's sources: this machine's Debian entries for the suite, its updates and its security
# archive (main, as a fresh Debian 12 has them).
awk -v s="$SUITE" '$2 == s || $2 == s "-updates" || $2 == s "-security" {
        print "deb " $1 " " $2 " main" }' <<<"$sources" >"$root/etc/apt/sources.list"
[ -s "$root/etc/apt/sources.list" ] || echo "deb $mirror $SUITE main" >"$root/etc/apt/sources.list"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# No service starts inside the chroot.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

mount -t proc proc "$root/proc" || fail "cannot mount /proc in $root"
mount --bind /dev "$root/dev" || fail "cannot bind /dev into $root"
mount --bind /dev/pts "$root/dev/pts" 2>/dev/null || true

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

for p in klavetta libqt6widgets6 libqt6gui6 libqt6core6 libsdl2-2.0-0; do
    in_root dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' ||
        fail "apt-get install did not install $p"
done
say "Depends: $(in_root dpkg-query -W -f='${Depends}' klavetta)"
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
