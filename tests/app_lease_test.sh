#!/usr/bin/env bash
# The runtime lease in the running application, through the fixture program:
# the page calls the compute commands through the bridge; the API service is
# a small recording stand-in at QUELVO_BACKEND_URL. With QUELVO_SIGNAL off the
# channel says so and asks for nothing; with compute idle neither a ticket nor
# a lease read goes out.
#   app_lease_test.sh <quelvo-app-fixture>
set -uo pipefail
app=$1
work=$(mktemp -d)
pid=""; api=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "$api" ] && kill "$api" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config ProgramData=$work/pd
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

# The API stand-in: every request line goes to requests.log; answers 200 {}.
cat >"$work/api.py" <<'PY'
import http.server, sys
log = open(sys.argv[2], "a", buffering=1)
class H(http.server.BaseHTTPRequestHandler):
    def answer(self):
        log.write(self.command + " " + self.path + "\n")
        body = b"{}"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = answer
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
open(sys.argv[1], "w").write(str(s.server_port))
s.serve_forever()
PY
: >"$work/requests.log"
/usr/bin/python3 "$work/api.py" "$work/port" "$work/requests.log" &
api=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
export QUELVO_BACKEND_URL="http://127.0.0.1:$(cat "$work/port")"

run() {  # run <stdout> [env...]: starts the fixture with the lease scenario
  local out=$1; shift
  env "$@" "$app" --scenario=lease --exit-when="$work/exit-now" >"$out" 2>"$out.err" &
  pid=$!
}
stop() {
  touch "$work/exit-now"
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=""
  rm -f "$work/exit-now"
}

# 1: the channel switched off; the commands through the bridge.
out=$work/off
run "$out" QUELVO_SIGNAL=" Off "
wait_for "$out" "fixture: lease done" || fail "the lease scenario did not finish"
grep -qF "[fenrow] off by QUELVO_SIGNAL: the lease is read on its schedule only" "$out" || fail "no off line"
for line in \
  "fixture: lease compute_yield_state ok=true value=false" \
  "fixture: lease pairing_mark_removed ok=true value=null" \
  "fixture: lease compute_user_start ok=false value=compute_user_start: this device was removed from the account; pair it again" \
  "fixture: lease pairing_clear_removed ok=true value=null" \
  "fixture: lease runtime_watch_observe ok=true value=null" \
  "fixture: lease compute_user_stop ok=true value=null" \
  "fixture: lease compute_user_intent ok=true value=false" \
  'fixture: lease compute_state_get ok=true value={"supported":false,"active":false,"blockers":{"consentRevoked":true,"networkMismatch":false,"systemPermission":null,"manualStop":false},"networkPolicy":"wifi-only","networkType":"other"}'; do
  grep -qF -- "$line" "$out" || fail "no line: $line"
done
intent=$(cat "$work/data/com.quelvo.app/compute_user_intent" 2>/dev/null)
[ "$intent" = "0" ] || fail "intent after the stop is '$intent', not 0"
stop
grep -q "signal-ticket" "$work/requests.log" && fail "a ticket was asked for with the channel off"

# 2: the channel on, compute idle: nothing goes out for 30 s.
: >"$work/requests.log"
out=$work/idle
run "$out"
wait_for "$out" "fixture: lease done" || fail "the lease scenario did not finish (idle run)"
sleep 30
grep -qF "[fenrow] off by" "$out" && fail "the channel said off without QUELVO_SIGNAL"
[ -s "$work/requests.log" ] && fail "requests while idle: $(head -3 "$work/requests.log")"
stop

[ "$failures" -eq 0 ] && echo "app_lease_test: all checks passed"
exit "$failures"
