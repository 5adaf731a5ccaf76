#!/usr/bin/env bash
# Records a demo of Klavetta where no display answers: the program runs on a virtual X
# display (Xvfb) with its sound captured by SDL's disk driver, a short phrase is played on
# its keys (plain, with Echo, then with Reverb as well), and the result is left as
# klavetta-demo.wav and klavetta-demo.png in the current folder (or $KLAVETTA_DEMO_DIR).
# Whatever goes wrong once the recording has begun, the sound recorded so far is kept.
# Usage: scripts/demo.sh [build-dir]
set -euo pipefail

build=${1:-build}
app="$build/ui/klavetta"
raw2wav="$build/tools/raw2wav"
xgrab="$build/tools/xgrab"

# The output folder first: it must exist (it is created where it can be) and take files,
# or the demo stops before it records anything.
out_dir=$(realpath -m "${KLAVETTA_DEMO_DIR:-$PWD}")
if [ ! -d "$out_dir" ]; then
    if ! why=$(mkdir -p "$out_dir" 2>&1); then
        echo "demo: cannot create the output folder $out_dir: ${why##*: }" >&2
        exit 1
    fi
fi
probe="$out_dir/.klavetta-demo-probe.$$"
if ! why=$( (: >"$probe") 2>&1); then
    echo "demo: cannot write into the output folder $out_dir: ${why##*: }" >&2
    exit 1
fi
rm -f "$probe"
wav="$out_dir/klavetta-demo.wav"
png="$out_dir/klavetta-demo.png"
raw="" # the capture, once recording begins

for program in "$app" "$raw2wav" "$xgrab"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program was not built" >&2
        exit 1
    fi
done
for tool in Xvfb xdotool; do
    if ! command -v "$tool" >/dev/null; then
        echo "demo: $tool is missing (make deps installs it)" >&2
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/klavetta-demo.XXXXXX")
xvfb_pid=""
app_pid=""
recording=""
saved=""

# Ends the program (SIGTERM completes its capture) and turns the capture into the WAV; the
# raw capture stays where the WAV cannot be written. Returns non-zero when no WAV came.
save_recording() {
    saved=yes
    if [ -n "$app_pid" ]; then
        kill -TERM "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
        app_pid=""
    fi
    if [ ! -s "$raw" ]; then
        rm -f "$raw"
        echo "demo: nothing was recorded" >&2
        return 1
    fi
    if "$raw2wav" "$raw" "$wav" 2>"$work/raw2wav.log"; then
        rm -f "$raw"
        return 0
    fi
    echo "demo: the sound could not be written as $wav:" >&2
    cat "$work/raw2wav.log" >&2
    echo "demo: the recording is kept, raw: $raw (16-bit stereo, 44100 Hz);" >&2
    echo "      $raw2wav $raw <file.wav> turns it into a WAV" >&2
    return 1
}

cleanup() {
    local status=$?
    if [ -n "$recording" ] && [ -z "$saved" ]; then
        save_recording || true
    fi
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "Recording a demo under a virtual display instead."

# Xvfb takes the first free display itself and writes its number to descriptor 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi 96 -noreset -nolisten tcp \
    3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 200); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
done
number=$(tr -dc '0-9' <"$work/display" || true)
if [ -z "$number" ]; then
    echo "demo: Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
fi
for _ in $(seq 200); do
    [ -S "/tmp/.X11-unix/X$number" ] && break
    sleep 0.05
done
export DISPLAY=":$number"
unset WAYLAND_DISPLAY

# The capture is written beside its WAV, so that no failure can take it away with the
# temporary folder, under a name of its own, so that it overwrites no recording kept before.
raw=$(mktemp "$out_dir/klavetta-demo-XXXXXX.raw")
QT_QPA_PLATFORM=xcb SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$raw" \
    "$app" >"$work/klavetta.log" 2>&1 &
app_pid=$!
recording=yes

window=""
for _ in $(seq 300); do
    window=$(xdotool search --all --onlyvisible --pid "$app_pid" --name '^Klavetta' 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    if ! kill -0 "$app_pid" 2>/dev/null; then
        echo "demo: klavetta ended before showing its window:" >&2
        cat "$work/klavetta.log" >&2
        exit 1
    fi
    sleep 0.1
done
if [ -z "$window" ]; then
    echo "demo: klavetta's window never appeared" >&2
    exit 1
fi
xdotool windowfocus --sync "$window" 2>/dev/null || true

# Client coordinates of the controls (pixels at 96 dpi, relative to the window).
key_x() { echo $((16 + 40 * $1 + 20)); }
key_y=263
box_left=(16 120 216)
box_top=(24 40 56)
click_box() { # effect box by its tag 0..8
    xdotool mousemove --window "$window" $((216 + ${box_left[$1 / 3]} + 7)) \
        $((127 + ${box_top[$1 % 3]} + 8)) click 1
}
hold_key() { # tag, seconds
    xdotool mousemove --window "$window" "$(key_x "$1")" "$key_y" mousedown 1
    sleep "$2"
    xdotool mouseup 1
}
# Do Mi Sol Do, back down, and a last Do held longer.
phrase() {
    for tag in 0 4 7 12 7 4; do
        hold_key "$tag" 0.22
        sleep 0.03
    done
    hold_key 0 0.6
}

sleep 0.3
phrase
sleep 0.5
echo "  phrase played; switching Echo on"
click_box 3
phrase
sleep 1.6
echo "  phrase with Echo played; switching Reverb on"
click_box 6
# The screenshot shows both boxes checked and the last key held down.
for tag in 0 4 7 12 7 4; do
    hold_key "$tag" 0.22
    sleep 0.03
done
xdotool mousemove --window "$window" "$(key_x 0)" "$key_y" mousedown 1
sleep 0.3
shot=yes
if ! "$xgrab" "$window" "$png" 2>"$work/xgrab.log"; then
    echo "demo: the screenshot failed:" >&2
    cat "$work/xgrab.log" >&2
    shot=""
fi
sleep 0.3
xdotool mouseup 1
sleep 2.5

# SIGTERM closes the window the way a desktop would; the capture is then complete.
save_recording || exit 1
seconds=$((($(stat -c %s "$wav") - 44) / 4 / 44100))

echo
echo "Demo recorded (no display was available to open the window):"
echo "  sound:      $wav  (${seconds} s, 16-bit stereo, 44100 Hz)"
[ -n "$shot" ] && echo "  screenshot: $png"
echo "Play the sound with:  aplay $wav   (or paplay $wav, or any audio player)"
[ -n "$shot" ] || exit 1
