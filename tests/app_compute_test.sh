#!/usr/bin/env bash
# Compute control in the running application, through the fixture program:
# the boot registers the sleep observer with dbusmock's logind on a private
# system bus and starts the idle bundle host confined; the page reads its
# status; a suspend with no node running sends nothing; the exit settles the
# stop notice first and reaps the idle host last, leaving no child behind.
#   app_compute_test.sh <quelvo-app-fixture> <quelvo-bundle-host>
set -uo pipefail
app=$1
host=$2
work=$(mktemp -d)
pid=""; bus=""; mock=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "$mock" ] && kill "$mock" 2>/dev/null
  [ -n "$bus" ] && kill "$bus" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config ProgramData=$work/pd
out=$work/stdout
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
wait_for() {
  local file=$1 text=$2
  for _ in $(seq 1 600); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.1
  done
  return 1
}
expect() { wait_for "$out" "$1" || fail "no line: $1"; }
line_of() { grep -nF -m1 -- "$1" "$out" | cut -d: -f1; }

if ! /usr/bin/python3 -c 'import dbusmock' 2>/dev/null; then
  echo "python3-dbusmock is not installed: skipped"; exit 0
fi

# A private bus standing in for the system bus, with dbusmock's logind on it.
address="unix:path=$work/system_bus"
dbus-daemon --config-file=/usr/share/dbus-1/session.conf --nofork --address="$address" 2>/dev/null &
bus=$!
for _ in $(seq 1 100); do [ -S "$work/system_bus" ] && break; sleep 0.05; done
export DBUS_SYSTEM_BUS_ADDRESS=$address
/usr/bin/python3 -m dbusmock --system --template logind >"$work/mock.log" 2>&1 &
mock=$!
logind() {
  gdbus call --address "$address" --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 --method "$@"
}
for _ in $(seq 1 100); do logind org.freedesktop.login1.Manager.ListInhibitors >/dev/null 2>&1 && break; sleep 0.1; done

export QUELVO_BUNDLE_HOST_EXE=$host
"$app" --exit-when="$work/exit-now" >"$out" 2>"$work/stderr" &
pid=$!

expect "[v88] sleep observer: logind PrepareForSleep"
expect "bundle-host: up (pid "
[ "$(line_of "[v88] sleep observer: logind PrepareForSleep")" -lt "$(line_of "bundle-host: up (pid ")" ] ||
  fail "the sleep observer's line does not come before the idle host's"
host_pid=$(grep -oE "bundle-host: up \(pid [0-9]+\)" "$out" | grep -oE "[0-9]+")
expect "fixture: ready"
expect "fixture: bundle_host_status ok=true value={\"running\":true,\"pid\":$host_pid,\"last_exit\":null}"
# The confined host is this program's child.
[ "$(ps -o ppid= -p "$host_pid" | tr -d ' ')" = "$pid" ] || fail "the idle host $host_pid is not the program's child"
grep -qF "Quelvo Desktop" <<<"$(logind org.freedesktop.login1.Manager.ListInhibitors)" || fail "our delay lock is not listed"

logind org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.login1.Manager PrepareForSleep b '[<true>]' >/dev/null
expect "[v88] will-sleep: node not running; nothing to stop"
logind org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.login1.Manager PrepareForSleep b '[<false>]' >/dev/null

# The exit, through the page's app-exit.
touch "$work/exit-now"
wait "$pid"
rc=$?
pid=""
[ "$rc" = 0 ] || fail "the program ended with $rc"
expect "[v88] app close: node not running; no Stop"
expect "bundle-host: reaped (pid $host_pid)"
close_line=$(line_of "[v88] app close: node not running; no Stop")
reap_line=$(line_of "bundle-host: reaped (pid $host_pid)")
for other in "exit: store holder asked to cancel any transfer in flight"; do
  n=$(line_of "$other")
  [ -n "$n" ] && [ "$close_line" -lt "$n" ] && [ "$n" -lt "$reap_line" ] || fail "exit lines out of order around: $other"
done
for _ in $(seq 1 50); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host_pid" 2>/dev/null && fail "the idle host $host_pid outlived the program"

if [ "$failures" -ne 0 ]; then
  echo "--- stdout"; cat "$out"; echo "--- stderr"; tail -20 "$work/stderr"
  exit 1
fi
echo "all checks passed"
