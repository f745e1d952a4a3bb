#!/usr/bin/env bash
# The window keeps its page on a full disk, through the running fixture
# program with all its folders and its home (the person's cache folder, with
# the graphics driver's shader cache, among them) on a small file system of
# the test's own: a web process killed from outside is followed by a line and
# a reloaded page; on the full disk the page lives on, the same web process
# 30 s later, and answers. A page whose web process ends again and again
# makes the window say so in its own words: on the full disk it comes back by
# itself once room is back; on a disk with room it waits for Try again.
#   app_disk_full_window_test.sh <quelvo-app-fixture> <quelvo_shell_xtool>
set -uo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
source "$here/small_disk_lib.sh"
small_disk_enter 64M "$@"
app=$1
xtool=$2
source "$here/app_test_lib.sh"
small_disk_mount
export HOME=$disk/home
mkdir -p "$HOME"
out=$work/stdout
title="Quelvo Desktop 2.0"
web_process() { pgrep -P "$pid" -x WebKitWebProces | head -1; }
count() { grep -cF -- "$1" "$out"; }
readies() { count "fixture: steps ready"; }
ended="the web process of its page ended"
gave_up="times within a minute; the page is not reloaded again, the window says so"
waits_for_room="is full; the page is started again once it has room"
# Waits until the count of a line passes $2.
wait_past() {
  for _ in $(seq 1 600); do
    [ "$(count "$1")" -gt "$2" ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# What the window shows, read off the screen within its frame, in $said.
said=
read_window() {
  said=
  "$xtool" screenshot "$work/screen.png" || { fail "the window is blank"; return; }
  command -v tesseract >/dev/null && command -v convert >/dev/null || { said=unread; return; }
  eval "$(xdotool search --name "^$title\$" getwindowgeometry --shell 2>/dev/null | head -5)"
  convert "$work/screen.png" -crop "${WIDTH:-960}x${HEIGHT:-680}+${X:-0}+${Y:-0}" +repage "$work/frame.png"
  said=$(tesseract "$work/frame.png" - --psm 6 2>/dev/null | tr '\n' ' ')
}
# Ends the page's web process from outside until the window gives up on it
# (at most three times, fewer when it ended lately).
end_page_until_the_window_gives_up() {
  local before_gave_up before_ended before_ready victim
  before_gave_up=$(count "$gave_up")
  for _ in 1 2 3; do
    before_ended=$(count "$ended")
    before_ready=$(readies)
    victim=$(web_process)
    [ -n "$victim" ] || { fail "no web process of the page found"; return 1; }
    kill -KILL "$victim" 2>/dev/null
    wait_past "$ended" "$before_ended" || { fail "no line for the killed web process"; return 1; }
    [ "$(count "$gave_up")" -gt "$before_gave_up" ] && return 0
    wait_past "fixture: steps ready" "$before_ready" || { fail "the page did not come back after a kill"; return 1; }
  done
  fail "the window did not give up on a web process that keeps ending: $(count "$ended") ends"
  return 1
}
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
wait_past "fixture: steps ready" 1 || fail "the page did not come back after its web process was killed"
back_ms=$(( $(now_ms) - began ))

# The full disk: the page draws, lives on and answers.
small_disk_fill || fail "the small disk did not fill"
ends=$(count "$ended")
living=$(web_process)
printf '{"cmd":"release_cpu"}' >"$work/scenario/step-1.json"
wait_for "$out" "fixture: steps 1 release_cpu ok=true" || fail "the page does not answer on the full disk"
for _ in $(seq 1 30); do
  [ "$(count "$ended")" = "$ends" ] && [ "$(web_process)" = "$living" ] || break
  sleep 1
done
[ "$(count "$ended")" = "$ends" ] || fail "the page's web process ended on the full disk: $(grep -F "$ended" "$out" | tail -1)"
[ "$(web_process)" = "$living" ] || fail "the page's web process on the full disk is not the one of 30 s before"
printf '{"cmd":"release_cpu"}' >"$work/scenario/step-2.json"
wait_for "$out" "fixture: steps 2 release_cpu ok=true" || fail "the page does not answer after 30 s on the full disk"
read_window
case "$said" in *"page stopped"*) fail "the window shows its words on the full disk: '$said'" ;; esac
[ "$(small_disk_avail)" = 0 ] || fail "the disk did not stay full: $(small_disk_avail) bytes free"

# Ended again and again on the full disk: the window's words, until room is back.
end_page_until_the_window_gives_up
kill -0 "$pid" 2>/dev/null || fail "the program ended with its web process"
grep -qF "window main: the disk of " "$out" && grep -qF "$waits_for_room" "$out" ||
  fail "no line says the window waits for room on the disk"
read_window
case "$said" in
  *"page stopped"*"disk is full"*"on its own once"*"Try again"*|unread) ;;
  *) fail "the window does not say that its page stopped until the disk has room: '$said'" ;;
esac
[ "$("$xtool" mapped "$title")" = viewable ] || fail "the window is not shown"
sleep 4  # longer than the window waits between its looks at the disk
[ "$(count "its page is started again")" = 0 ] || fail "the page was started again on a disk still full"
before=$(readies)
answers=$(count "release_cpu ok=true")
began=$(now_ms)
small_disk_free
wait_for "$out" "window main: its page is started again, now that its disk has room again" ||
  fail "the page did not come back by itself once room was back"
wait_past "fixture: steps ready" "$before" || fail "the page that came back by itself did not load"
wait_past "release_cpu ok=true" "$answers" || fail "the page that came back by itself does not answer"
by_itself_ms=$(( $(now_ms) - began ))

# Ended again and again on a disk with room: the words wait for Try again
# (the focused button).
end_page_until_the_window_gives_up
[ "$(count "$waits_for_room")" = 1 ] || fail "the window waits for room on a disk that has it"
read_window
case "$said" in
  *"page stopped"*"not started again on its own"*"Try again"*|unread) ;;
  *) fail "the window does not say that its page stopped: '$said'" ;;
esac
before=$(readies)
answers=$(count "release_cpu ok=true")
xdotool search --name "^$title\$" windowactivate --sync key Return 2>/dev/null ||
  xdotool search --name "^$title\$" key Return 2>/dev/null
wait_for "$out" "window main: its page is started again, as the person asked" || fail "Try again did nothing"
wait_past "fixture: steps ready" "$before" || fail "the page did not come back with Try again"
wait_past "release_cpu ok=true" "$answers" || fail "the page that came back with Try again does not answer"

touch "$work/done"
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || fail "the program exited $code"
echo "figures: the killed web process's page back in ${back_ms} ms; on the full disk its page back by itself ${by_itself_ms} ms after room was made"
if [ "$failures" -ne 0 ]; then
  echo "--- stdout"; grep -v '^\s*$' "$out" | tail -30; echo "--- stderr"; tail -10 "$work/stderr"
  exit 1
fi
echo "app disk full, window: all checks passed"
