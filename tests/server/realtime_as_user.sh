#!/bin/sh
# A normal user gets the real-time class through rtkit when polkit allows it, and is told
# when it does not: a system bus of the test's own, polkit and rtkit on it, a session bus
# for the user (the library asks rtkit only with one), and the library opened as "nobody".
# Usage: realtime_as_user.sh PROBE. Exit 77: skipped, the reason said.
set -u
probe=$1
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root, to start a system bus, polkit and rtkit and to run as another user"
rtkit=/usr/libexec/rtkit-daemon
polkitd=/usr/lib/polkit-1/polkitd
for tool in "$rtkit" "$polkitd"; do [ -x "$tool" ] || skip "$tool is not installed"; done
for tool in dbus-daemon dbus-send setpriv; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
id nobody >/dev/null 2>&1 || skip "there is no user nobody"

dir=$(mktemp -d /tmp/klavetta-realtime-XXXXXX)
chmod 755 "$dir"
rules=/etc/polkit-1/rules.d
rule="$rules/49-klavetta-test-$$.rules"
pids=""
stop() { for p in $pids; do kill "$p" 2>/dev/null; done; for p in $pids; do wait "$p" 2>/dev/null; done; pids=""; }
cleanup() { stop; rm -f "$rule"; rm -rf "$dir"; }
trap cleanup EXIT
trap 'exit 1' INT TERM

export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus_socket"
cat >"$dir/system.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
CONF

# Waits up to 10 s for a name on the system bus.
wait_for_name() {
    n=0
    while ! dbus-send --system --print-reply --reply-timeout=1000 --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.ListNames 2>/dev/null | grep -q "\"$1\""; do
        n=$((n + 1)); [ $n -le 200 ] || { echo "FAILED: $1 never came on the bus"; exit 1; }
        sleep 0.05
    done
}
# rtkit limits its own file sizes to 0: its output goes nowhere, or it dies writing it.
dbus-daemon --config-file="$dir/system.conf" --nofork >"$dir/bus.log" 2>&1 & pids="$pids $!"
wait_for_name org.freedesktop.DBus
"$rtkit" --no-canary >/dev/null 2>&1 </dev/null & pids="$pids $!"
wait_for_name org.freedesktop.RealtimeKit1
mkdir "$dir/user" && chown nobody "$dir/user"
setpriv --reuid=nobody --regid=nogroup --clear-groups \
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/user/bus" >"$dir/session.log" 2>&1 &
pids="$pids $!"
cp "$probe" "$dir/probe" && chmod 755 "$dir/probe"

# polkit reads its rules as it starts: one run with the rule that allows nobody, one without.
start_polkit() {
    "$polkitd" --no-debug >"$dir/polkit.log" 2>&1 & polkit_pid=$!
    wait_for_name org.freedesktop.PolicyKit1
}
stop_polkit() { kill "$polkit_pid"; wait "$polkit_pid" 2>/dev/null; }
probe_as_user() {
    SDL_AUDIODRIVER=dummy DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/user/bus" \
        setpriv --reuid=nobody --regid=nogroup --clear-groups "$dir/probe"
}
status=0
mkdir -p "$rules"
cat >"$rule" <<'RULE'
polkit.addRule(function(action, subject) {
    if (action.id.indexOf("org.freedesktop.RealtimeKit1.") == 0 && subject.user == "nobody")
        return polkit.Result.YES;
});
RULE
start_polkit
got=$(probe_as_user)
stop_polkit
echo "allowed by polkit: $got"
[ "$got" = realtime ] || { echo "FAILED: the update thread did not get the real-time class"; status=1; }
rm -f "$rule"
start_polkit
got=$(probe_as_user)
stop_polkit
echo "not allowed: $got"
[ "$got" = refused ] || { echo "FAILED: a refusal was not said"; status=1; }
exit $status
