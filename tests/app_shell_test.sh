#!/usr/bin/env bash
# quelvo-app-ui end to end: the fixture front end reports what the bridge did
# through the log plug-in; this script reads those lines, works the window
# through X and makes a second launch hand a link to the first.
#   app_shell_test.sh <quelvo-app-ui> <quelvo_shell_xtool>
set -uo pipefail
app=$1
xtool=$2
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config ProgramData=$work/pd
out=$work/stdout
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Waits (without a deadline that matters: 60 s) for a fixed text in a file.
wait_for() {
  local file=$1 text=$2
  for _ in $(seq 1 600); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}
expect() { wait_for "$out" "$1" || fail "no line: $1"; }

"$app" >"$out" 2>"$work/stderr" &
pid=$!

expect "quelvo-desktop 2.1.8 (commit "
expect "fixture: ready"
expect "fixture: page loaded from quelvo-app://localhost"
expect "fixture: listed inline script ran=true"
expect "fixture: release_cpu ok=true value=null"
expect "fixture: unknown command ok=false value=Command no_such_command not found"
expect 'fixture: wrong kind ok=false value=invalid args `enabled` for command `autostart_set`: invalid type'
expect 'fixture: raw body ok=false value={"code":"INTERNAL","message":"not available in this build: tasks_draft_add"}'
expect 'fixture: raw body without header ok=false value={"code":"BAD_ARGUMENT","message":"missing x-assignment-id header"}'
expect "fixture: os platform ok=true value=linux"
expect "fixture: window close ok=false value=plugin:window|close not allowed"
expect "fixture: notification cancel ok=false value=Command plugin:notification|cancel not found"
expect "fixture: injected script ran=false"
expect "fixture: csp violation script-src"
expect "navigation away from the application refused"
expect "fixture: still at quelvo-app://localhost"

log_file="$XDG_STATE_HOME/com.quelvo.app/logs/Quelvo Desktop.log"
wait_for "$log_file" "quelvo-desktop 2.1.8 (commit " || fail "no banner in the log file"
[ "$(stat -c %a "$ProgramData/com.quelvo.app/instance.lock")" = 644 ] || fail "instance.lock is not readable by others"
grep -qF "MimeType=x-scheme-handler/quelvo;" "$XDG_DATA_HOME/applications/quelvo-app-ui.desktop" || fail "no desktop entry"

# The page is painted: the screen is not blank.
"$xtool" screenshot "$work/window.png" || fail "the screenshot is blank"
[ -n "${QUELVO_SCREENSHOT_OUT:-}" ] && cp "$work/window.png" "$QUELVO_SCREENSHOT_OUT"

# Closing hides the window; the process stays.
"$xtool" close "Quelvo Desktop 2.0" || fail "no main window to close"
expect "window closed by the user — hidden to the tray; the node keeps running"
for _ in $(seq 1 100); do [ "$("$xtool" mapped "Quelvo Desktop 2.0")" = unmapped ] && break; sleep 0.1; done
[ "$("$xtool" mapped "Quelvo Desktop 2.0")" = unmapped ] || fail "the window is still shown after a close"
kill -0 "$pid" 2>/dev/null || fail "the program ended on a close"

# A second launch hands its link over and exits 0; the first emits it and shows its window.
"$app" "  quelvo://pair?code=123  " >"$work/second.out" 2>&1
rc=$?
[ "$rc" = 0 ] || fail "the second launch exited $rc"
expect 'fixture: deep link event ["quelvo://pair?code=123"]'
expect "deep link arrived: quelvo://pair (query redacted)"
grep -qF "code=123" <(grep -v fixture "$out") && fail "a deep link's query reached the log"
for _ in $(seq 1 100); do [ "$("$xtool" mapped "Quelvo Desktop 2.0")" = viewable ] && break; sleep 0.1; done
[ "$("$xtool" mapped "Quelvo Desktop 2.0")" = viewable ] || fail "the window was not brought forward"

if [ "$failures" -ne 0 ]; then
  echo "--- stdout"; cat "$out"; echo "--- stderr"; tail -20 "$work/stderr"
  exit 1
fi
echo "all checks passed"
