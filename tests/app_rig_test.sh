#!/usr/bin/env bash
# The web interface in the real shell, driven as a person would: keys on the
# X display, a browser that only records what it was asked to open, the
# services played by the stand-ins on the rig's loopback origin, and a
# notification service on the private bus. Read through the stand-ins'
# records, the real store.json, the application's log and screenshots.
#   app_rig_test.sh <quelvo-app-rig> <quelvo_shell_xtool> <port>
set -uo pipefail
rig=$1
xtool=$2
port=$3
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/app_test_lib.sh"
helpers=()
trap 'trap_keep; [ -n "$pid" ] && kill "$pid" 2>/dev/null; for h in "${helpers[@]}"; do kill "$h" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
stop() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=; }
store="$XDG_DATA_HOME/com.quelvo.app/store.json"
shots=${QUELVO_RIG_SHOTS:-$work/shots}
trap_keep() { [ -n "${QUELVO_RIG_SHOTS:-}" ] && cp "$work"/*.out "$work"/*.err "$work"/*.log "$work"/*.jsonl "$shots"/ 2>/dev/null; }
mkdir -p "$shots"

# Waits for a fixed text in a file while a helper or the program runs.
wait_text() {
  local file=$1 text=$2
  for _ in $(seq 1 450); do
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
# The web view's own folder: what the page keeps (the spent pairing codes,
# the worker id) is for this user alone, every folder 0700, every file 0600.
webview=$XDG_STATE_HOME/com.quelvo.app/data/webview
loose_in_webview() { find "$webview" \( -type d ! -perm 700 \) -o \( -type f ! -perm 600 \) 2>/dev/null; }
webview_private() {
  for _ in $(seq 1 450); do
    [ -d "$webview" ] && [ -z "$(loose_in_webview)" ] && return 0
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

# A notification service on the private bus, recording every notice.
/usr/bin/python3 -m dbusmock --template notification_daemon -l "$work/notices.log" >"$work/dbusmock.out" 2>&1 &
helpers+=($!)
# The person's browser: records each address it is asked to open.
recording_browser
# The services.
node "$here/../web-ui/tests/rig/standIns.mjs" "$port" "$work/hits.jsonl" "$work/release-signin" >"$work/standins.out" 2>&1 &
helpers+=($!)
pid=${helpers[-1]}
wait_text "$work/standins.out" "stand-ins listening" || fail "the stand-ins did not start"
pid=

# First launch on an empty data folder: the welcome.
"$rig" --report-address >"$work/app.out" 2>"$work/app.err" &
pid=$!
wait_text "$work/app.out" "rig: main window at quelvo-app://localhost/welcome" || fail "the window did not reach /welcome"
sleep 1
painted_screenshot "$shots/welcome.png" || fail "the /welcome screenshot is blank"
# Get started: the only control, one Tab away.
keys Tab Return
wait_store "s.get('compute.welcomeSeen') is True" || fail "Get started did not store compute.welcomeSeen"
wait_text "$work/app.out" "rig: main window at quelvo-app://localhost/onboarding/pair" || fail "node setup did not forward to pairing"
sleep 1
# Pair device: after the back link.
keys Tab Tab Return
wait_text "$work/opened.txt" "/desktop-pair" || fail "Pair device did not open the browser at /desktop-pair"
grep -qx "https://app.quelvo.example/desktop-pair" "$work/opened.txt" || fail "the browser was asked for $(cat "$work/opened.txt" 2>/dev/null)"

# The web app hands the code back through a second launch.
"$rig" "quelvo://pair?code=ab12-cd34" >"$work/second.out" 2>&1
wait_text "$work/hits.jsonl" '"path":"/labeler/pair"' || fail "no pairing request reached the stand-in"
/usr/bin/python3 - "$work/hits.jsonl" <<'PY' || fail "the pairing request is not what the page should send"
import json, re, sys
pairs = [h for h in map(json.loads, open(sys.argv[1])) if h["path"] == "/labeler/pair"]
b = pairs[0]["body"]
assert b["pairingCode"] == "AB12-CD34", b
assert re.fullmatch(r"[A-Za-z0-9+/]{43}=", b.get("device_pubkey_b64", "")), b
assert b["deviceName"].startswith("Quelvo Desktop (Linux"), b
PY
wait_store "s.get('compute.accessToken') and s.get('compute.refreshToken') == 'r-rig' and s.get('compute.userKey') == 'acct-rig'" \
  || fail "store.json does not hold the session after pairing"
touch "$work/release-signin"

# The sign-in meets the removal: a notice on the desktop and node setup.
wait_text "$work/notices.log" "Device removed from account" || fail "no desktop notice of the removal"
wait_text "$work/app.out" "rig: main window at quelvo-app://localhost/onboarding" || fail "the window did not return to node setup"
wait_store "not any(k.startswith('compute.') for k in s)" || fail "store.json still holds compute. keys after the removal"
grep -q "\[boot\] +[0-9]*ms" "$work/app.out" || fail "no [boot] lines in the application's log"
sleep 1
painted_screenshot "$shots/onboarding-removed.png" || fail "the /onboarding screenshot is blank"
for _ in $(seq 1 450); do [ -n "$(find "$webview" -type f -name '*.localstorage*' 2>/dev/null)" ] && break; sleep 0.1; done
[ -n "$(find "$webview" -type f -name '*.localstorage*' 2>/dev/null)" ] || fail "the page's local storage is not on disk"
webview_private || fail "the web view's data is open to other users: $(loose_in_webview | head -3)"
stop
# As an earlier build left it: open to every user. The next start closes it.
find "$webview" -type d -exec chmod 755 {} + ; find "$webview" -type f -exec chmod 644 {} +

# A restart with the same link: the spent code is remembered by the web view.
"$rig" --report-address "quelvo://pair?code=ab12-cd34" >"$work/third.out" 2>"$work/third.err" &
pid=$!
wait_text "$work/third.out" "[deeplink] ignored: code-already-spent" || fail "the spent code was not recognised after a restart"
webview_private || fail "the web view's data was not closed at start: $(loose_in_webview | head -3)"
[ "$(grep -c '"path":"/labeler/pair"' "$work/hits.jsonl")" = 1 ] || fail "a second pairing request was sent"
stop

if [ "$failures" -ne 0 ]; then
  for f in app second third standins; do echo "--- $f"; grep -v "^\s*$" "$work/$f.out" 2>/dev/null | tail -25; done
  tail -5 "$work/app.err" "$work/notices.log" 2>/dev/null
  exit 1
fi
echo "all checks passed"
