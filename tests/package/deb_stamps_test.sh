#!/usr/bin/env bash
# What makes the Debian package the same bytes on every build, read from the package itself:
# - every member of its file system and control archives owned by root:root (0/0), with a
#   time no later than SOURCE_DATE_EPOCH (the caller's, or the last commit's date as
#   `make package` takes it); the file system's members in sorted order;
# - no gzip header with a time in it (the archives inside the package, the manual page,
#   the changelog);
# - no path of the trees it was built from, in any file.
#
#   deb_stamps_test.sh PACKAGE.deb SOURCE_TREE BUILD_TREE
#
# Exit code 0 passed, 1 failed (each fault on a line of its own, then "... FAILED").
set -uo pipefail
if [ $# -ne 3 ]; then
    echo "usage: $0 PACKAGE.deb SOURCE_TREE BUILD_TREE" >&2
    exit 2
fi
deb=$(readlink -f "$1")
source_tree=$(readlink -f "$2")
build_tree=$(readlink -f "$3")
[ -f "$deb" ] || { echo "package stamps test FAILED: no package at $1"; exit 1; }
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
faults=0
fault() {
    echo "  fault: $*"
    faults=$((faults + 1))
}

epoch=${SOURCE_DATE_EPOCH:-}
if [ -z "$epoch" ]; then
    epoch=$(git -C "$source_tree" log -1 --format=%ct 2>/dev/null)
fi
if [ -n "$epoch" ]; then
    latest=$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
    echo "package stamps test: SOURCE_DATE_EPOCH $epoch ($latest UTC)"
else
    latest=""
    echo "package stamps test: no SOURCE_DATE_EPOCH and no git commit: the times are not checked"
fi

# The package is an ar archive: debian-binary, control.tar.*, data.tar.*.
(cd "$work" && ar x "$deb") || { echo "package stamps test FAILED: ar cannot read $deb"; exit 1; }
members=$(ar t "$deb" | tr '\n' ' ')
echo "package stamps test: members $members"

# A gzip header's time is its bytes 4 to 7.
gzip_time() { od -An -tu4 -j4 -N4 "$1" | tr -d ' '; }

for archive in "$work"/control.tar.* "$work"/data.tar.*; do
    name=$(basename "$archive")
    case "$name" in
        *.gz) [ "$(gzip_time "$archive")" = 0 ] ||
                  fault "$name: its gzip header holds a time ($(gzip_time "$archive"))" ;;
    esac
    # "mode owner/group size date time name", times in UTC.
    if ! TZ=UTC tar -tvf "$archive" --full-time --numeric-owner >"$work/$name.list"; then
        fault "$name: tar cannot list it"
        continue
    fi
    awk '$2 != "0/0" { print }' "$work/$name.list" >"$work/owners"
    [ -s "$work/owners" ] && fault "$name: members not owned by root:root: $(cat "$work/owners")"
    if [ -n "$latest" ]; then
        awk -v latest="$latest" '($4 " " $5) > latest { print }' "$work/$name.list" >"$work/late"
        [ -s "$work/late" ] && fault "$name: members later than SOURCE_DATE_EPOCH: $(cat "$work/late")"
    fi
    # The files' order, not the order the file system lists them in (the control archive's
    # two members come in CPack's own fixed order, md5sums first).
    awk '{ print $6 }' "$work/$name.list" >"$work/names"
    case "$name" in
        data.tar.*) LC_ALL=C sort -c "$work/names" 2>/dev/null ||
                        fault "$name: members not in sorted order: $(tr '\n' ' ' <"$work/names")" ;;
    esac
    echo "package stamps test: $name, $(wc -l <"$work/names") members checked"
done

mkdir -p "$work/tree"
dpkg-deb -R "$deb" "$work/tree" || { echo "package stamps test FAILED: dpkg-deb cannot unpack $deb"; exit 1; }
while IFS= read -r -d '' gz; do
    [ "$(gzip_time "$gz")" = 0 ] || fault "${gz#"$work/tree"}: its gzip header holds a time"
    gzip -dc "$gz" >"${gz%.gz}.unpacked" || fault "${gz#"$work/tree"}: gzip cannot read it"
done < <(find "$work/tree" -name '*.gz' -print0)
for path in "$source_tree" "$build_tree"; do
    found=$(grep -rlaF -- "$path" "$work/tree" | sed "s|^$work/tree||")
    [ -z "$found" ] || fault "the path $path is in: $found"
done

if [ "$faults" != 0 ]; then
    echo "package stamps test FAILED: $faults faults in $(basename "$deb")"
    exit 1
fi
echo "package stamps test: $(basename "$deb") holds no time, owner or path of its build"
