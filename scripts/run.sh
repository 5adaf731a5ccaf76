#!/usr/bin/env bash
# `make run`: opens the window when there is a display; otherwise records a demo under a
# virtual display (klavetta-demo.wav and klavetta-demo.png in the current folder).
set -euo pipefail
build=${1:-build}
app="$build/ui/klavetta"
if [ ! -x "$app" ]; then
    echo "klavetta was not built ($app missing)" >&2
    exit 1
fi

display_answers() {
    if [ -n "${WAYLAND_DISPLAY:-}" ]; then
        local dir=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}
        [ -S "$dir/$WAYLAND_DISPLAY" ] || [ -S "$WAYLAND_DISPLAY" ] && return 0
    fi
    [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1 && return 0
    return 1
}

if display_answers; then
    echo "Starting Klavetta ($app)."
    exec "$app"
fi

echo "No display answers (neither DISPLAY nor WAYLAND_DISPLAY usable)."
demo="$build/tests/e2e/klavetta-demo"
if [ -x "$demo" ]; then
    exec "$demo"
fi
echo "Run it on a desktop to play." >&2
exit 1
