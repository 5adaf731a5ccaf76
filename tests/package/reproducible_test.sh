#!/usr/bin/env bash
# Two builds of the same tree make the same package: a second build tree, in another folder,
# configured as the first (what the package holds only: no tests, no benchmarks), builds
# its package some minutes after the first, and the two .deb files must be the same bytes.
# On a difference it says which member differs and how: the ar members, the archives'
# listings (order, owners, times), and each file of the unpacked trees.
#
#   reproducible_test.sh PACKAGE.deb SOURCE_TREE SECOND_TREE [CMAKE_CONFIGURE_ARGUMENT...]
#
# SECOND_TREE is kept between runs, configured once: a later run rebuilds only what changed.
# Exit code 0 passed, 1 failed.
set -uo pipefail
if [ $# -lt 3 ]; then
    echo "usage: $0 PACKAGE.deb SOURCE_TREE SECOND_TREE [CMAKE_CONFIGURE_ARGUMENT...]" >&2
    exit 2
fi
deb=$(readlink -f "$1")
source_tree=$(readlink -f "$2")
second=$(readlink -m "$3")
shift 3
log="$second.log"
started=$SECONDS
say() { echo "reproducible test: $*"; }
fail() {
    echo "reproducible test FAILED: $*"
    exit 1
}
[ -f "$deb" ] || fail "no package at $deb (the package_build test makes it)"

mkdir -p "$second" || fail "cannot create $second"
if ! cmake -S "$source_tree" -B "$second" "$@" >"$log" 2>&1; then
    tail -n 40 "$log"
    fail "the second tree $second does not configure"
fi
say "second tree $second configured in $((SECONDS - started)) s"
t0=$SECONDS
rm -f "$second"/*.deb
if ! cmake --build "$second" --target package -j"${KLAVETTA_JOBS:-2}" >"$log" 2>&1; then
    tail -n 40 "$log"
    fail "the second tree's package does not build"
fi
second_deb="$second/$(basename "$deb")"
[ -f "$second_deb" ] || fail "the second tree made no $(basename "$deb") ($(ls "$second"/*.deb 2>/dev/null))"
say "second package built in $((SECONDS - t0)) s: $(grep -o 'SOURCE_DATE_EPOCH=[0-9]*' "$log" | head -n 1)"

first_sum=$(sha256sum "$deb" | cut -d' ' -f1)
second_sum=$(sha256sum "$second_deb" | cut -d' ' -f1)
say "sha256 $first_sum  $deb"
say "sha256 $second_sum  $second_deb"
if [ "$first_sum" = "$second_sum" ]; then
    say "the two packages are the same bytes ($(stat -c %s "$deb") bytes)"
    exit 0
fi

# Where they differ.
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
for side in first second; do
    mkdir -p "$work/$side/ar" "$work/$side/tree"
done
(cd "$work/first/ar" && ar x "$deb") && (cd "$work/second/ar" && ar x "$second_deb") ||
    fail "the packages differ, and ar cannot unpack them"
echo "ar members: $(ar t "$deb" | tr '\n' ' ')/ $(ar t "$second_deb" | tr '\n' ' ')"
diff <(ar tv "$deb") <(ar tv "$second_deb") | sed 's/^/  ar header: /'
for member in "$work/first/ar"/*; do
    name=$(basename "$member")
    if [ ! -f "$work/second/ar/$name" ]; then
        echo "member $name: only in the first package"
    elif cmp -s "$member" "$work/second/ar/$name"; then
        echo "member $name: the same"
    else
        echo "member $name: differs ($(cmp "$member" "$work/second/ar/$name" 2>&1 | head -n 1))"
        case "$name" in
            *.tar*)
                diff <(TZ=UTC tar -tvf "$member" --full-time --numeric-owner) \
                     <(TZ=UTC tar -tvf "$work/second/ar/$name" --full-time --numeric-owner) |
                    sed 's/^/  listing: /' ;;
        esac
    fi
done
dpkg-deb -R "$deb" "$work/first/tree" && dpkg-deb -R "$second_deb" "$work/second/tree" ||
    fail "the packages differ, and dpkg-deb cannot unpack them"
(cd "$work/first/tree" && find . -type f | LC_ALL=C sort) >"$work/files"
(cd "$work/second/tree" && find . -type f | LC_ALL=C sort) >"$work/files2"
diff "$work/files" "$work/files2" | sed 's/^/  file list: /'
while read -r f; do
    [ -f "$work/second/tree/$f" ] || continue
    if ! cmp -s "$work/first/tree/$f" "$work/second/tree/$f"; then
        echo "file ${f#.}: differs: $(cmp -l "$work/first/tree/$f" "$work/second/tree/$f" | wc -l) bytes," \
             "$(cmp "$work/first/tree/$f" "$work/second/tree/$f" 2>&1 | head -n 1)"
        if [ "$(head -c 4 "$work/first/tree/$f")" = $'\x7fELF' ]; then
            diff <(readelf -nS "$work/first/tree/$f") <(readelf -nS "$work/second/tree/$f") |
                sed 's/^/  readelf: /'
        fi
    fi
done <"$work/files"
fail "two builds of the same tree made different packages"
