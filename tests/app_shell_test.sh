#!/usr/bin/env bash
# The application end to end, through the fixture program (the application's
# library and shell with the fixture page): the page reports what the bridge
# and the bound commands did through the log plug-in; this script reads those
# lines, works the window through X, makes a second launch hand a link to the
# first, and ends a run through the app-exit plug-in.
#   app_shell_test.sh <quelvo-app-fixture> <quelvo_shell_xtool>
set -uo pipefail
app=$1
xtool=$2
source "$(dirname "${BASH_SOURCE[0]}")/app_test_lib.sh"
out=$work/stdout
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
expect 'fixture: raw body ok=false value={"code":"UNAUTHENTICATED","message":"not signed in"}'
expect 'fixture: raw body without header ok=false value={"code":"BAD_ARGUMENT","message":"missing x-assignment-id header"}'
expect "fixture: os platform ok=true value=linux"
expect "fixture: window close ok=false value=plugin:window|close not allowed"
expect "fixture: notification cancel ok=false value=Command plugin:notification|cancel not found"
expect "fixture: bytes ok=true arraybuffer=true value=1,2,3,250"
# The bound families.
expect "fixture: secrets_set ok=true value=null"
expect "fixture: secrets_get ok=true value=v-1"
expect "fixture: secrets_get after delete ok=true value=null"
expect "fixture: secrets_get seed ok=false value=secure-store: keystore operation refused: get: 'device.signingSeed' is reserved for the device identity"
expect "fixture: device_get_identity ok=true keys=deviceId,pubkeyB64 same=true"
expect "fixture: replay_log_len ok=true value=0"
expect "fixture: verify_signed_envelope ok=false value=invalid Ed25519 signature"
expect "fixture: attestation_generate ok=false value=attestation: unavailable on desktop"
expect 'fixture: workprofile_get_state ok=true value={"supported":false,"active":false,"paused":false,"provisionable":false,"oemBlocked":false}'
expect "fixture: llm_version ok=true value=null"
expect "fixture: injected script ran=false"
expect "fixture: csp violation script-src"
expect "navigation away from the application refused"
expect "fixture: still at quelvo-app://localhost"

log_file="$XDG_STATE_HOME/com.quelvo.app/logs/Quelvo Desktop.log"
wait_for "$log_file" "quelvo-desktop 2.1.8 (commit " || fail "no banner in the log file"
[ "$(stat -c %a "$ProgramData/com.quelvo.app/instance.lock")" = 644 ] || fail "instance.lock is not readable by others"
grep -qF "MimeType=x-scheme-handler/quelvo;" "$XDG_DATA_HOME/applications/quelvo-app-ui.desktop" || fail "no desktop entry"

# The page is painted: the screen is not blank.
painted_screenshot "$work/window.png" || fail "the screenshot is blank"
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

# The boot's lines come in their order: banner, holder, resume decision, guard.
check_boot_order "$out"

# A run ended through the app-exit plug-in, with the hand-off poller and the
# holder's workers running: the holder's exit line, no crash, the code the
# page asked for.
kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
rm -f "$XDG_STATE_HOME/com.quelvo.app/logs/"*
"$app" --exit-when-ready=3 >"$work/exit.out" 2>"$work/exit.err" &
pid=$!
wait "$pid"
rc=$?
[ "$rc" = 3 ] || fail "the app-exit run ended with $rc, not 3"
grep -qF "fixture: ready" "$work/exit.out" || fail "the app-exit run did not get ready"
ready_at=$(grep -nF -m1 "fixture: ready" "$work/exit.out" | cut -d: -f1)
holder_at=$(grep -nF -m1 "exit: store holder asked to cancel any transfer in flight" "$work/exit.out" | cut -d: -f1)
[ -n "$holder_at" ] && [ "$holder_at" -gt "${ready_at:-0}" ] || fail "no holder exit line after the page was ready"

if [ "$failures" -ne 0 ]; then
  echo "--- stdout"; cat "$out"; echo "--- stderr"; tail -20 "$work/stderr"
  exit 1
fi
echo "all checks passed"
