#!/usr/bin/env bash
# The compute and settings pages in the real shell: a device paired through
# the browser and a second launch, whose sign-in is accepted, lands on
# /compute; its button is fed by the real compute commands and the page's
# epoch read goes through the application to the stand-in broker. The keys
# then open /settings, whose switches write the autostart entry and the
# paid-data key; back on /compute, Start claims the worker and starts the node
# in a confined bundle host, Stop ends it and releases the worker. Read
# through the stand-ins' records, the application's log, the files it wrote,
# and screenshots read back as text.
#   app_rig_compute_test.sh <quelvo-app-rig> <quelvo_shell_xtool> <port> <quelvo_stage_fixture_bundle> <quelvo-bundle-host>
set -uo pipefail
rig=$1
xtool=$2
port=$3
stage=$4
export QUELVO_BUNDLE_HOST_EXE=$(realpath "$5")
# The application's own runtime claim goes to the stand-ins too.
export QUELVO_BACKEND_URL=http://127.0.0.1:$port
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/app_test_lib.sh"
helpers=()
trap 'trap_keep; [ -n "$pid" ] && kill "$pid" 2>/dev/null; for h in "${helpers[@]}"; do kill "$h" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
stop() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=; }
store="$XDG_DATA_HOME/com.quelvo.app/store.json"
shots=${QUELVO_RIG_SHOTS:-$work/shots}
trap_keep() { [ -n "${QUELVO_RIG_SHOTS:-}" ] && cp "$work"/*.out "$work"/*.err "$work"/*.jsonl "$work"/*.txt "$shots"/ 2>/dev/null; }
mkdir -p "$shots"

wait_text() {  # file text [tenths of a second, 450 unless given]
  local file=$1 text=$2
  for _ in $(seq 1 "${3:-450}"); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.1
  done
  return 1
}
wait_store() {  # python expression over the store's object `s`
  for _ in $(seq 1 450); do
    /usr/bin/python3 -c "import json,sys; s=json.load(open('$store')); sys.exit(0 if ($1) else 1)" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
keys() {  # xdotool keys to the main window
  local win
  win=$(xdotool search --name "^Quelvo Desktop 2.0$" | head -1)
  [ -n "$win" ] || { fail "the main window was not found"; return 1; }
  xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win"
  xdotool key --delay 120 "$@"
}
# The words on the screen: a screenshot read by Tesseract, light text on the
# dark theme turned dark on light and enlarged first. Repeated until every
# phrase is there (the page may still be settling), the last reading kept.
screen_shows() {
  local name=$1; shift
  local missing blank
  for _ in $(seq 1 20); do
    # A frame caught while the web view repaints can be blank: shot again.
    blank=
    "$xtool" screenshot "$shots/$name.png" >/dev/null || { blank=1; sleep 0.5; continue; }
    convert "$shots/$name.png" -colorspace Gray -negate -resize 200% "$work/$name-ocr.png"
    # Read as a page and as sparse text (the rings' words sit inside circles).
    { tesseract "$work/$name-ocr.png" - 2>/dev/null; tesseract "$work/$name-ocr.png" - --psm 11 2>/dev/null; } >"$work/$name.txt"
    missing=
    for phrase in "$@"; do grep -qiF -- "$phrase" "$work/$name.txt" || missing+="\"$phrase\" "; done
    [ -z "$missing" ] && return 0
    sleep 0.5
  done
  [ -n "$blank" ] && { fail "the $name screenshot is blank"; return 1; }
  fail "the $name page does not show $missing(read: $(tr '\n' ' ' <"$work/$name.txt"))"
  return 1
}
# A mouse click on the first word on the screen that reads exactly $2 (the
# screenshot's words with their boxes, at twice the size).
click_word() {
  local name=$1 word=$2 at
  for _ in $(seq 1 20); do
    "$xtool" screenshot "$shots/$name.png" >/dev/null || { sleep 0.5; continue; }
    convert "$shots/$name.png" -colorspace Gray -negate -resize 200% "$work/$name-ocr.png"
    at=$(tesseract "$work/$name-ocr.png" - tsv 2>/dev/null |
      awk -F'\t' -v w="$word" '$12 == w { print int(($7 + $9 / 2) / 2), int(($8 + $10 / 2) / 2); exit }')
    if [ -n "$at" ]; then
      # shellcheck disable=SC2086
      xdotool mousemove $at click 1
      return 0
    fi
    sleep 0.5
  done
  fail "no \"$word\" on the $name screen to press"
  return 1
}
# The hits of one path as JSON lines.
hits_of() { grep -F "\"path\":\"$1\"" "$work/hits.jsonl" 2>/dev/null; }
# Page errors the web view reported: uncaught exceptions and error-level
# lines the page sent to the native log.
page_errors() {
  grep -hE "Unhandled|Uncaught|TypeError|ReferenceError|SyntaxError|^[0-9T:.-]+ error webview:" "$work/app.out" "$work/app.err" 2>/dev/null
}

recording_browser
node "$here/../web-ui/tests/rig/computeStandIns.mjs" "$port" "$work/hits.jsonl" >"$work/standins.out" 2>&1 &
helpers+=($!)
pid=${helpers[-1]}
wait_text "$work/standins.out" "stand-ins listening" || fail "the stand-ins did not start"
pid=

# The main node script, signed by a test key and staged before the first
# launch: the boot installs it and the start screen finds it listed.
data=$XDG_DATA_HOME/com.quelvo.app
key=$("$stage" "$data/.staged" rig-1 node-manager "setInterval(() => {}, 1000);" '{"auto_start":false}') || fail "staging failed"

# Welcome, node setup, Pair device: as a person does on a first launch.
"$rig" --report-address --verification-key="$key" >"$work/app.out" 2>"$work/app.err" &
pid=$!
wait_text "$work/app.out" "rig: main window at quelvo-app://localhost/welcome" || fail "the window did not reach /welcome"
sleep 1
keys Tab Return
wait_text "$work/app.out" "rig: main window at quelvo-app://localhost/onboarding/pair" || fail "node setup did not forward to pairing"
sleep 1
keys Tab Tab Return
wait_text "$work/opened.txt" "/desktop-pair" || fail "Pair device did not open the browser at /desktop-pair"
"$rig" --verification-key="$key" "quelvo://pair?code=ab12-cd34" >"$work/second.out" 2>&1

# The accepted sign-in lands on /compute.
wait_text "$work/app.out" "rig: main window at quelvo-app://localhost/compute" || fail "the window did not reach /compute"
wait_store "s.get('compute.accessToken') and s.get('compute.refreshToken') and s.get('compute.entityToken') == 'entity-rig'" \
  || fail "store.json does not hold the session and the entity token"
# The poll read the runtime route; the epoch clock read the broker through
# epoch_fetch with the stored entity token.
wait_text "$work/hits.jsonl" '"path":"/api/device/worker/runtime"' || fail "the page never read the runtime route"
# The first read may find no entity token yet (the sign-in stores it just
# after the page opens); the clock's next poll is a minute later.
wait_text "$work/hits.jsonl" '"path":"/v1/me/epoch"' 900 || fail "no epoch read reached the stand-in broker"
/usr/bin/python3 - "$work/hits.jsonl" <<'PY' || fail "the epoch read is not what epoch_fetch should send"
import json, sys
reads = [h for h in map(json.loads, open(sys.argv[1])) if h["path"] == "/v1/me/epoch"]
assert reads[0]["method"] == "GET", reads[0]
assert reads[0]["auth"] == "Bearer entity-rig", reads[0]
PY
# Idle: nothing was claimed or started.
grep -q '"path":"/api/device/worker/runtime/claim"' "$work/hits.jsonl" && fail "the page claimed the runtime without a click"
sleep 1
# The idle button, and the epoch ring at the broker's third of an epoch.
screen_shows compute "Start node" "Not started on this computer" "33%" || true
out=$(page_errors); [ -z "$out" ] || fail "page errors on /compute: $out"

# Start claims the worker for this desktop, and the application starts the
# node in its bundle host.
click_word compute-start Start || true
for _ in $(seq 1 100); do grep -q '"runtime":"desktop"' <<<"$(hits_of /api/device/worker/runtime/claim)" && break; sleep 0.1; done
/usr/bin/python3 - "$work/hits.jsonl" <<'PY' || fail "the page's claim is not what a Start should send"
import json, sys
claims = [h for h in map(json.loads, open(sys.argv[1])) if h["path"] == "/api/device/worker/runtime/claim" and h["body"].get("runtime")]
assert claims, "no claim from the page"
assert claims[0]["method"] == "POST" and claims[0]["body"] == {"worker_id": "w-rig", "runtime": "desktop", "via": "click"}, claims[0]
assert claims[0]["auth"] and claims[0]["auth"].startswith("Bearer "), claims[0]
PY
wait_text "$work/app.out" "compute_user_start: 'node-manager' started" || fail "the application did not start the node"
screen_shows compute-running "Stop node" || true
# The node's own host (the confined one the launcher runs for the script,
# not the wrappers that confine it).
host_pid=$(pgrep -f -- "^$QUELVO_BUNDLE_HOST_EXE --bundle $data/bundles/scripts/node-manager " | head -1)
[ -n "$host_pid" ] || fail "no bundle host runs the node script"
# After the button's cooldown, Stop ends the host and releases the worker.
sleep 2
click_word compute-stop Stop || true
for _ in $(seq 1 100); do grep -q '"worker_id":"w-rig"' <<<"$(hits_of /api/device/worker/runtime/release)" && break; sleep 0.1; done
grep -q '"worker_id":"w-rig"' <<<"$(hits_of /api/device/worker/runtime/release)" || fail "Stop released nothing"
for _ in $(seq 1 100); do [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
[ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null && fail "the bundle host still runs after Stop"
wait_text "$work/app.out" "compute_user_stop: stopped 1 bundle(s)" || fail "the application did not report the node stopped"
screen_shows compute-stopped "Start node" || true
out=$(page_errors); [ -z "$out" ] || fail "page errors after Start and Stop: $out"

# The status bar's Settings: after the connection link, counted from the
# wordmark before them.
click_word compute-home quelvo || true
keys Tab Tab Return
wait_text "$work/app.out" "rig: main window at quelvo-app://localhost/settings" || fail "the keys did not open /settings"
sleep 1
screen_shows settings "Settings" "Start at login" "Paid data" "This connection has paid data" || true
# The rest of the page, below the fold.
keys End
sleep 1
screen_shows settings-end "Terms and policies" "Danger zone" "Remove device" || true
# The switches, pressed by their words: Start at login writes the autostart
# entry, the first paid-data switch (detection off) stores "metered".
entry=$XDG_CONFIG_HOME/autostart/com.quelvo.app.desktop
keys Home
sleep 1
click_word settings-login resumes. || true
for _ in $(seq 1 100); do [ -f "$entry" ] && break; sleep 0.1; done
[ -f "$entry" ] || fail "Start at login wrote no autostart entry at $entry"
grep -q '^Exec=' "$entry" 2>/dev/null || fail "the autostart entry names no program: $(cat "$entry" 2>/dev/null)"
click_word settings-paid Misses || true
wait_store "s.get('network.linkMetered') == 'metered'" || fail "store.json does not hold network.linkMetered \"metered\""
keys End
sleep 1
screen_shows settings-switched "Reported as paid data." || true
out=$(page_errors); [ -z "$out" ] || fail "page errors on /settings: $out"

stop

if [ "$failures" -ne 0 ]; then
  for f in app second standins; do echo "--- $f"; grep -v "^\s*$" "$work/$f.out" 2>/dev/null | tail -25; done
  tail -15 "$work/app.err" 2>/dev/null
  exit 1
fi
echo "all checks passed"
