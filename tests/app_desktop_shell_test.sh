#!/usr/bin/env bash
# The desktop shell end to end, through the fixture program on one session
# bus: a second launch with a machine-wide guard folder of its own hands its
# link over through the per-session bus name and ends with 0; start at login
# and the deep-link entry are judged by desktop-file-validate; a reveal from
# the page, and "Show logs" clicked in the tray's exported menu, reach a
# file-manager stand-in with the log file's address (its folder's, once the
# log file is gone).
#   app_desktop_shell_test.sh <quelvo-app-fixture>
set -uo pipefail
app=$1
source "$(dirname "${BASH_SOURCE[0]}")/app_test_lib.sh"
out=$work/stdout
expect() { wait_for "$out" "$1" || fail "no line: $1"; }
bus_call() { gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "org.freedesktop.DBus.$1" "$2" 2>/dev/null; }

# The file-manager stand-in, logging each call it gets.
/usr/bin/python3 -m dbusmock --session -l "$work/fm.log" org.freedesktop.FileManager1 /org/freedesktop/FileManager1 \
  org.freedesktop.FileManager1 >"$work/fm.out" 2>&1 &
fm=$!
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; kill "$fm" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1 300); do [ "$(bus_call NameHasOwner org.freedesktop.FileManager1)" = "(true,)" ] && break; sleep 0.1; done
for m in ShowItems ShowFolders; do
  gdbus call --session -d org.freedesktop.FileManager1 -o /org/freedesktop/FileManager1 \
    -m org.freedesktop.DBus.Mock.AddMethod '' "$m" 'ass' '' '' >/dev/null || fail "stand-in method $m not added"
done

log_file="$XDG_STATE_HOME/com.quelvo.app/logs/Quelvo Desktop.log"
mkdir -p "$work/scenario"
printf '{"reveal":"%s"}' "$log_file" >"$work/scenario/scenario.json"
ProgramData=$work/pd1 "$app" --scenario=desktop-shell --scenario-dir="$work/scenario" --exit-when-ready=0 \
  --exit-when="$work/done" >"$out" 2>&1 &
pid=$!
expect "fixture: desktop-shell ready"

# The per-session name is the first instance's.
owner=$(bus_call GetConnectionUnixProcessID com.quelvo.app.SingleInstance)
[ "$owner" = "(uint32 $pid,)" ] || fail "the single-instance name is not the first instance's: $owner"

# A second launch, its machine-wide guard elsewhere, hands over on the bus.
ProgramData=$work/pd2 "$app" "quelvo://pair?code=77" >"$work/second.out" 2>&1
rc=$?
[ "$rc" = 0 ] || fail "the second launch exited $rc"
grep -qF "single instance: handed this launch to the running instance" "$work/second.out" ||
  fail "the second launch did not hand over on the bus"
grep -qF "fixture: ready" "$work/second.out" && fail "the second launch ran its page"
expect 'fixture: deep link event ["quelvo://pair?code=77"]'
[ -z "$(ls -A "$work/pd1/com.quelvo.app" | grep -v '^instance.lock$')" ] || fail "a hand-off file in the first guard folder"
[ -z "$(ls -A "$work/pd2/com.quelvo.app" 2>/dev/null | grep -v '^instance.lock$')" ] || fail "a hand-off file in the second guard folder"
owner=$(bus_call GetConnectionUnixProcessID com.quelvo.app.SingleInstance)
[ "$owner" = "(uint32 $pid,)" ] || fail "the single-instance name moved: $owner"

# Start at login: the entry written, and both entries valid.
expect 'fixture: desktop-shell autostart_set ok=true value={"status":"enabled","willLaunchAtLogin":true,'
entry="$XDG_CONFIG_HOME/autostart/com.quelvo.app.desktop"
[ -f "$entry" ] || fail "no autostart entry"
desktop-file-validate "$entry" >"$work/validate.out" 2>&1 || fail "autostart entry: $(cat "$work/validate.out")"
desktop-file-validate "$XDG_DATA_HOME/applications/quelvo-app-ui.desktop" >"$work/validate.out" 2>&1 ||
  fail "deep-link entry: $(cat "$work/validate.out")"
exec_line=$(grep '^Exec=' "$entry")
[ "$exec_line" = "Exec=\"$(readlink -f "$app")\"" ] || fail "autostart Exec: $exec_line"

# The reveal asked the file manager for the log file itself.
expect "fixture: desktop-shell reveal ok=true value=null"
uri="file://${log_file// /%20}"
grep -qF "[\"$uri\"]" <<<"$(grep -F "ShowItems" "$work/fm.log")" || fail "no ShowItems for $uri: $(cat "$work/fm.log")"
grep -qF "ShowFolders" "$work/fm.log" && fail "a folder was shown instead of the file"

# "Show logs" clicked in the tray's exported menu: the log file is revealed;
# with no log file, its folder is made again and shown.
menu_call() {
  gdbus call --session -d "$(bus_call GetNameOwner com.quelvo.app.SingleInstance | tr -d "(),'")" \
    -o /org/ayatana/NotificationItem/com_quelvo_app/Menu -m "com.canonical.dbusmenu.$1" "${@:2}"
}
item=$(menu_call GetLayout -- 0 -1 '[]' | grep -oP "\(\d+, \{[^}]*'label': <'Show logs'>" | grep -oP '^\(\K\d+')
if [ -z "$item" ]; then
  fail "no Show logs item in the exported menu"
else
  menu_call Event -- "$item" clicked '<0>' 0 >/dev/null || fail "the menu click was refused"
  expect "tray: show logs — revealing $log_file"
  wait_for "$work/fm.log" "$uri\"]" || fail "no reveal from the tray"
  [ "$(grep -cF "ShowItems [\"$uri\"]" "$work/fm.log")" = 2 ] || fail "the tray did not reveal the log file: $(cat "$work/fm.log")"
  log_dir=$(dirname "$log_file")
  rm -rf "$log_dir"
  menu_call Event -- "$item" clicked '<0>' 0 >/dev/null || fail "the second menu click was refused"
  wait_for "$work/fm.log" "ShowFolders" || fail "no folder shown without a log file"
  grep -qF "[\"file://$log_dir\"]" <<<"$(grep -F "ShowFolders" "$work/fm.log")" || fail "the wrong folder was shown: $(cat "$work/fm.log")"
  [ -d "$log_dir" ] || fail "the log folder was not made again"
fi

touch "$work/done"
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || fail "the program exited $code"
[ "$(grep -cF 'fixture: deep link event' "$out")" = 1 ] || fail "the link was not emitted exactly once"
if [ "$failures" -ne 0 ]; then
  echo "--- stdout"; cat "$out"; echo "--- second"; cat "$work/second.out"
  exit 1
fi
echo "app desktop shell: all checks passed"
