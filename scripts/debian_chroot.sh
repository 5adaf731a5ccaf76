# Shared by the scripts that test in a fresh minimal Debian (a debootstrap chroot from this
# machine's own Debian mirror): messages, time-limited steps, mounts undone on every exit,
# and the system itself, debootstrapped once and kept as a tarball.
#
# Sourced, with these set first: CHROOT_WHAT (what the messages start with), SUITE (the
# release: bookworm, trixie), work (the folder that keeps the cache), root (the system, below
# work), cache, log (each step's output) and started ($SECONDS at the start).
# fail exits 1 and skip exits 77 ($SKIP), each with a line that says why.

SKIP=77

# The Debian release this machine runs (bookworm, trixie), empty when /etc/os-release names
# none.
machine_release() { (. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}"); }

say() { echo "$CHROOT_WHAT: $*"; }
skip() {
    echo "$CHROOT_WHAT SKIPPED: $*"
    exit $SKIP
}
fail() {
    echo "$CHROOT_WHAT FAILED: $*"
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
        echo "$CHROOT_WHAT: still mounted, so $1 is kept: $(mounts_under_work | tr '\n' ' ')"
        return 1
    fi
    rm -rf --one-file-system "$1"
}

cleanup() {
    local rc=$?
    trap - EXIT INT TERM HUP
    kill_inside
    if ! unmount_all; then
        echo "$CHROOT_WHAT FAILED: could not unmount $(mounts_under_work | tr '\n' ' ')"
        rc=1
    elif [ "$rc" = 0 ]; then
        remove_tree "$root" || rc=1
    elif [ -d "$root" ]; then
        echo "$CHROOT_WHAT: the system is kept for a look in $root (the next run removes it)"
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
    echo "$CHROOT_WHAT FAILED: interrupted by a signal"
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
        tail -n "${STEP_TAIL:-40}" "$log"
        fail "$what: no end after $limit s"
    elif [ "$rc" != 0 ]; then
        tail -n "${STEP_TAIL:-40}" "$log"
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

# fresh_system [sys]: a fresh system of $SUITE in $root, unpacked from the cached tarball
# (debootstrapped the first time), with apt's sources, no services, and /proc and /dev
# mounted (and /sys with "sys"). Skips where no system can be made here.
fresh_system() {
    [ -n "$SUITE" ] || skip "no Debian release named to debootstrap"
    [ "$(id -u)" = 0 ] || skip "debootstrap, chroot and mount need root, and this runs as $(id -un)"
    local tool
    for tool in debootstrap chroot mount timeout tar; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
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

    # From the cached tarball, debootstrapped once.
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
    # archive (main, as a fresh Debian has them).
    awk -v s="$SUITE" '$2 == s || $2 == s "-updates" || $2 == s "-security" {
            print "deb " $1 " " $2 " main" }' <<<"$sources" >"$root/etc/apt/sources.list"
    # Another release than this machine's: its archive, updates and security archive on the same
    # mirrors.
    if [ ! -s "$root/etc/apt/sources.list" ]; then
        echo "deb $mirror $SUITE main"
        echo "deb $mirror $SUITE-updates main"
        awk -v s="$SUITE" '$2 ~ /-security$/ { print "deb " $1 " " s "-security main"; exit }' \
            <<<"$sources"
    fi >"$root/etc/apt/sources.list"
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    # No service starts inside the chroot.
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"

    mount -t proc proc "$root/proc" || fail "cannot mount /proc in $root"
    mount --bind /dev "$root/dev" || fail "cannot bind /dev into $root"
    mount --bind /dev/pts "$root/dev/pts" 2>/dev/null || true
    if [ "${1:-}" = sys ]; then
        mount --bind /sys "$root/sys" || fail "cannot bind /sys into $root"
    fi
}
