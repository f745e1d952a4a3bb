#!/usr/bin/env bash
# The window lives when its page's web process ends, through the running
# fixture program with all its folders (the graphics driver's shader cache
# under XDG_CACHE_HOME among them) on a small file system of the test's own:
# a web process killed from outside is followed by a line and a reloaded
# page; on a full disk, where the web process ends at every start, the window
# says so in its own words after a few tries; once room is back, Try again
# brings the page back.
#   app_disk_full_window_test.sh <quelvo-app-fixture> <quelvo_shell_xtool>
set -uo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
source "$here/small_disk_lib.sh"
small_disk_enter 64M "$@"
app=$1
xtool=$2
source "$here/app_test_lib.sh"
small_disk_mount
out=$work/stdout
title="Quelvo Desktop 2.0"
web_process() { pgrep -P "$pid" -x WebKitWebProces | head -1; }
readies() { grep -c "fixture: steps ready" "$out"; }
ended="the web process of its page ended"
mkdir -p "$work/scenario"
"$app" --scenario=steps --scenario-dir="$work/scenario" --exit-when="$work/done" >"$out" 2>"$work/stderr" &
pid=$!
wait_for "$out" "fixture: steps ready" || fail "the program did not get ready"

# Whatever ends the web process, the page comes back.
killed=$(web_process)
[ -n "$killed" ] || fail "no web process of the page found"
began=$(now_ms)
kill -KILL "$killed" 2>/dev/null
wait_for "$out" "window main: $ended (it crashed); reloading the page" || fail "no line for the killed web process"
for _ in $(seq 1 300); do [ "$(readies)" -ge 2 ] && break; sleep 0.1; done
[ "$(readies)" -ge 2 ] || fail "the page did not come back after its web process was killed"
back_ms=$(( $(now_ms) - began ))

# The full disk: the page's web process ends at every start; after three ends
# the window shows its words instead of starting it again.
small_disk_fill || fail "the small disk did not fill"
began=$(now_ms)
printf '{"cmd":"release_cpu"}' >"$work/scenario/step-1.json"
wait_for "$out" "times within a minute; the page is not reloaded again, the window says so" ||
  fail "the window did not give up on a web process that keeps ending: $(grep -c "$ended" "$out") ends"
gave_up_ms=$(( $(now_ms) - began ))
ends=$(grep -c "$ended" "$out")
kill -0 "$pid" 2>/dev/null || fail "the program ended with its web process"
"$xtool" screenshot "$work/notice.png" || fail "the window is blank"
# What the window says, read off the screen within the window's frame.
if command -v tesseract >/dev/null && command -v convert >/dev/null; then
  eval "$(xdotool search --name "^$title\$" getwindowgeometry --shell 2>/dev/null | head -5)"
  convert "$work/notice.png" -crop "${WIDTH:-960}x${HEIGHT:-680}+${X:-0}+${Y:-0}" +repage "$work/frame.png"
  said=$(tesseract "$work/frame.png" - --psm 6 2>/dev/null | tr '\n' ' ')
  case "$said" in *"page stopped"*"Try again"*) ;; *) fail "the window does not say that its page stopped: '$said'" ;; esac
fi
[ "$("$xtool" mapped "$title")" = viewable ] || fail "the window is not shown"

# Room again: Try again (the focused button) brings the page back.
small_disk_free
before=$(readies)
xdotool search --name "^$title\$" windowactivate --sync key Return 2>/dev/null ||
  xdotool search --name "^$title\$" key Return 2>/dev/null
wait_for "$out" "window main: its page is started again, as the person asked" || fail "Try again did nothing"
for _ in $(seq 1 300); do [ "$(readies)" -gt "$before" ] && break; sleep 0.1; done
[ "$(readies)" -gt "$before" ] || fail "the page did not come back with Try again"
wait_for "$out" "fixture: steps 1 release_cpu ok=true" || fail "the page that came back does not answer"

touch "$work/done"
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || fail "the program exited $code"
echo "figures: the killed web process's page back in ${back_ms} ms; on the full disk $ends ends, the window's words after ${gave_up_ms} ms"
if [ "$failures" -ne 0 ]; then
  echo "--- stdout"; grep -v '^\s*$' "$out" | tail -30; echo "--- stderr"; tail -10 "$work/stderr"
  exit 1
fi
echo "app disk full, window: all checks passed"
