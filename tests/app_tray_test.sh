#!/usr/bin/env bash
# The tray as a panel sees it: a StatusNotifierWatcher stand-in on the session
# bus, the fixture program's icon registering with it, and its menu read and
# clicked through com.canonical.dbusmenu. Checked: the entries, their order
# and enabled states for start at login off and on; the browser-takeover hold
# enabling "Stop node"; the title following the page's autostart_set(false)
# with Enable and Disable left as they were; "Hide", "Open" and "Quit"; and a
# start with no watcher at all.
#   app_tray_test.sh <quelvo-app-fixture> <quelvo_shell_xtool>
set -uo pipefail
app=$1
xtool=$2
here=$(dirname "${BASH_SOURCE[0]}")
source "$here/app_test_lib.sh"
host="/usr/bin/python3 $here/../testing/session_bus/tray_host.py"
title="Quelvo Desktop 2.0"
watcher=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; [ -n "$watcher" ] && kill "$watcher" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
bus_call() { gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "org.freedesktop.DBus.$1" "$2" 2>/dev/null; }
# Waits until a command's output holds a text (60 s; the sync passes every 2 s).
wait_output() {
  local text=$1; shift
  for _ in $(seq 1 600); do
    grep -qF -- "$text" <<<"$("$@" 2>/dev/null)" && return 0
    sleep 0.1
  done
  return 1
}
# Hands the page its next command: step <n> <json>; waits for the answer.
step() {
  printf '%s' "$2" >"$work/scenario/.step" && mv "$work/scenario/.step" "$work/scenario/step-$1.json"
  wait_for "$out" "fixture: steps $1 " || fail "step $1 not answered"
}
# The program's own item: other programs' trays may register meanwhile.
item=
menu() { $host menu "$item"; }
click() { $host click "$1" "$item"; }
# Waits for the running program's item; sets $item.
find_item() {
  local owner
  owner=$(bus_call GetNameOwner com.quelvo.app.SingleInstance | tr -d "(),'")
  for _ in $(seq 1 600); do
    item=$($host items 2>/dev/null | grep -m1 "^$owner/")
    [ -n "$item" ] && return 0
    sleep 0.1
  done
  return 1
}
entry_state() { menu | grep -E "^[01] $1 enabled=" | head -1; }
launch() {
  out=$1
  rm -f "$work/scenario"/step-*.json "$work/done"
  "$app" --scenario=steps --scenario-dir="$work/scenario" --exit-when="$work/done" >"$out" 2>&1 &
  pid=$!
  wait_for "$out" "fixture: steps ready" || fail "the program did not get ready: $out"
}
mkdir -p "$work/scenario"

/usr/bin/python3 -m dbusmock --session -l "$work/watcher.log" --template "$here/../testing/session_bus/status_notifier_watcher.py" \
  >"$work/watcher.out" 2>&1 &
watcher=$!
for _ in $(seq 1 300); do [ "$(bus_call NameHasOwner org.kde.StatusNotifierWatcher)" = "(true,)" ] && break; sleep 0.1; done

# Start at login off, the node stopped: the menu as built.
launch "$work/a.out"
find_item || fail "the program's icon did not register with the watcher: $(cat "$work/watcher.log")"
grep -qF "no tray host on the session bus" "$work/a.out" && fail "a warning about a missing tray host"
grep -qF "autostart: XDG autostart status at launch = notRegistered" "$work/a.out" || fail "no launch status line"
cat >"$work/off.expected" <<'MENU'
0 Open enabled=1
0 Hide enabled=1
0 Start node enabled=1
0 Stop node enabled=0
0 Autostart: off enabled=1 submenu
1 Enable enabled=1
1 Disable enabled=0
1 Open Login Items… enabled=0
0 Check for updates enabled=1
0 Show logs enabled=1
0 Quit enabled=1
MENU
menu >"$work/menu" 2>&1 || fail "the menu could not be read: $(cat "$work/menu")"
diff -u "$work/off.expected" "$work/menu" || fail "the menu as built with autostart off"

# Enable from the tray: the entry written, the three autostart elements set.
click Enable || fail "Enable not clicked"
wait_for "$out" "tray: autostart set(true) -> enabled" || fail "no autostart set line"
[ -f "$XDG_CONFIG_HOME/autostart/com.quelvo.app.desktop" ] || fail "no autostart entry after Enable"
wait_output "Autostart: on enabled=1 submenu" menu || fail "the title after Enable: $(menu)"
[ "$(entry_state Enable)" = "1 Enable enabled=0" ] || fail "Enable after Enable: $(entry_state Enable)"
[ "$(entry_state Disable)" = "1 Disable enabled=1" ] || fail "Disable after Enable: $(entry_state Disable)"

# The browser runtime's takeover (a double of the hold): Stop node enabled
# with the node stopped, Start node unchanged; lifted, Stop goes back.
step 1 '{"cmd":"plugin:fixture|hold","args":{"kind":"browser_takeover"}}'
wait_output "0 Stop node enabled=1" menu || fail "Stop node not enabled under the takeover hold"
[ "$(entry_state "Start node")" = "0 Start node enabled=1" ] || fail "Start node under the hold: $(entry_state "Start node")"
step 2 '{"cmd":"plugin:fixture|hold","args":{"kind":"none"}}'
wait_output "0 Stop node enabled=0" menu || fail "Stop node still enabled after the hold"

# Off from the page: the title follows within five passes; Enable and
# Disable keep what the tray's last toggle gave them.
step 3 '{"cmd":"autostart_set","args":{"enabled":false}}'
grep -qF 'fixture: steps 3 autostart_set ok=true value={"status":"notRegistered"' "$out" ||
  fail "autostart_set(false): $(grep -F 'steps 3' "$out")"
[ -e "$XDG_CONFIG_HOME/autostart/com.quelvo.app.desktop" ] && fail "the entry is still there after autostart_set(false)"
wait_output "Autostart: off enabled=1 submenu" menu || fail "the title did not follow the page: $(menu)"
[ "$(entry_state Enable)" = "1 Enable enabled=0" ] || fail "the sync touched Enable: $(entry_state Enable)"
[ "$(entry_state Disable)" = "1 Disable enabled=1" ] || fail "the sync touched Disable: $(entry_state Disable)"

# "Hide" hides the main window, "Open" shows it again.
wait_output viewable "$xtool" mapped "$title" || fail "the main window is not shown at start"
click Hide || fail "Hide not clicked"
wait_output unmapped "$xtool" mapped "$title" || fail "Hide left the window shown"
click Open || fail "Open not clicked"
wait_output viewable "$xtool" mapped "$title" || fail "Open did not show the window"

# On again from the page for the next run; then "Quit": the exit sequence and 0.
step 4 '{"cmd":"autostart_set","args":{"enabled":true}}'
click Quit || fail "Quit not clicked"
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || fail "Quit ended with $code"
grep -qF "exit: store holder asked to cancel any transfer in flight" "$out" || fail "Quit skipped the exit sequence"
for _ in $(seq 1 100); do grep -qxF "$item" <<<"$($host items)" || break; sleep 0.1; done
grep -qxF "$item" <<<"$($host items)" && fail "the item stayed registered after the program ended"

# Start at login on at launch: the build-time states for it.
launch "$work/b.out"
grep -qF "autostart: XDG autostart status at launch = enabled" "$out" || fail "no launch status line (on)"
find_item || fail "the second run did not register"
sed -e 's/^0 Autostart: off/0 Autostart: on/' -e 's/^1 Enable enabled=1/1 Enable enabled=0/' \
  -e 's/^1 Disable enabled=0/1 Disable enabled=1/' "$work/off.expected" >"$work/on.expected"
menu >"$work/menu" 2>&1 || fail "the menu could not be read: $(cat "$work/menu")"
diff -u "$work/on.expected" "$work/menu" || fail "the menu as built with autostart on"
touch "$work/done"
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || fail "the second run ended with $code"

# No watcher: a warning, and the program runs on and answers.
kill "$watcher"; wait "$watcher" 2>/dev/null; watcher=
for _ in $(seq 1 100); do [ "$(bus_call NameHasOwner org.kde.StatusNotifierWatcher)" = "(false,)" ] && break; sleep 0.1; done
launch "$work/c.out"
grep -qF "tray: no tray host on the session bus (no StatusNotifierWatcher); running without a visible icon" "$out" ||
  fail "no warning without a watcher"
step 1 '{"cmd":"autostart_status"}'
grep -qF 'fixture: steps 1 autostart_status ok=true' "$out" || fail "the program without a watcher did not answer"
touch "$work/done"
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || fail "the run without a watcher ended with $code"

if [ "$failures" -ne 0 ]; then
  for f in a b c; do [ -f "$work/$f.out" ] && { echo "--- run $f"; cat "$work/$f.out"; }; done
  echo "--- watcher"; cat "$work/watcher.log" 2>/dev/null
  exit 1
fi
echo "app tray: all checks passed"
