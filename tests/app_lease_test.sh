#!/usr/bin/env bash
# The runtime lease in the running application, through the fixture program:
# the page calls the compute commands through the bridge; the API service is
# a small recording stand-in at QUELVO_BACKEND_URL. With QUELVO_SIGNAL off the
# channel says so and asks for nothing; with compute idle neither a ticket nor
# a lease read goes out. Then, with a session kept from a run before and the
# intent Start, the boot's claim is answered "held elsewhere": the node
# yields, the channel's stream (https, the test's CA) brings the reads that
# end the yield, and a 401 on a read asks for a fresh bearer.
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

# The API stand-in (and the task broker's): every request goes to
# requests.log as "METHOD PATH auth=<Authorization> body=<body>"; a request
# whose path (before "?") ends in a name with a file in ctl/ gets that file's
# answer (first line the status, then the body), any other 200 {}. An https
# server for the event stream (certificate sig.quelvo.example from the test's
# CA) logs "SSE GET <path> auth=..." and sends hello, then whatever is
# appended to ctl/events, with a comment every 20 s.
mkdir -p "$work/ctl"
cat >"$work/api.py" <<'PY'
import http.server, socketserver, ssl, sys, os, time, threading
port_file, log_name, ctl, cert, key, sse_port_file = sys.argv[1:7]
log = open(log_name, "a", buffering=1)
lock = threading.Lock()
def note(text):
    with lock:
        log.write(text + "\n")
class Api(http.server.BaseHTTPRequestHandler):
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode() if n else ""
        note(self.command + " " + self.path + " auth=" + str(self.headers.get("Authorization")) + " body=" + body)
        status, text = 200, "{}"
        f = os.path.join(ctl, self.path.split("?")[0].rstrip("/").rsplit("/", 1)[-1])
        if os.path.isfile(f):
            first, _, text = open(f).read().partition("\n")
            status = int(first)
        out = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = answer
    def log_message(self, *a): pass
class Sse(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        note("SSE GET " + self.path + " auth=" + str(self.headers.get("Authorization")))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        self.wfile.write(b"event: hello\ndata: {}\n\n")
        self.wfile.flush()
        events, at, last = os.path.join(ctl, "events"), 0, time.time()
        try:
            while True:
                data = open(events, "rb").read() if os.path.exists(events) else b""
                if len(data) > at:
                    self.wfile.write(data[at:]); at = len(data); last = time.time()
                elif time.time() - last > 20:
                    self.wfile.write(b": quiet\n\n"); last = time.time()
                self.wfile.flush()
                time.sleep(0.1)
        except OSError:
            pass
    def log_message(self, *a): pass
class Threads(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
api = Threads(("127.0.0.1", 0), Api)
sse = Threads(("127.0.0.1", 0), Sse)
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
sse.socket = tls.wrap_socket(sse.socket, server_side=True)
threading.Thread(target=sse.serve_forever, daemon=True).start()
open(sse_port_file, "w").write(str(sse.server_port))
open(port_file, "w").write(str(api.server_port))
api.serve_forever()
PY
# A throwaway CA and the stream stand-in's certificate.
(cd "$work" &&
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=lease-test-ca \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&
  openssl req -newkey rsa:2048 -nodes -keyout sig.key -out sig.csr -subj /CN=sig.quelvo.example &&
  printf 'subjectAltName=DNS:sig.quelvo.example\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >sig.ext &&
  openssl x509 -req -in sig.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out sig.pem -days 2 -extfile sig.ext
) >/dev/null 2>&1 || { echo "FAIL: no test certificates"; exit 1; }
: >"$work/requests.log"
/usr/bin/python3 "$work/api.py" "$work/port" "$work/requests.log" "$work/ctl" "$work/sig.pem" "$work/sig.key" \
  "$work/sse-port" &
api=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
export QUELVO_BACKEND_URL="http://127.0.0.1:$(cat "$work/port")"

run() {  # run <stdout> [env...]: starts the fixture with the lease scenario
  local out=$1; shift
  env "$@" "$app" --scenario=lease --exit-when="$work/exit-now" >"$out" 2>"$out.err" &
  pid=$!
}
run_with() {  # run_with <stdout> <fixture options...>
  local out=$1; shift
  "$app" "$@" --exit-when="$work/exit-now" >"$out" 2>"$out.err" &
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

# 3: a session with a worker id kept for the next run.
mkdir -p "$work/scn"
printf '{"workerId":"w-lease","accessToken":"t-lease","taskbrokerUrl":"http://127.0.0.1:%s"}' "$(cat "$work/port")" \
  >"$work/scn/session.json"
out=$work/session
run_with "$out" --scenario=lease-session --scenario-dir="$work/scn"
wait_for "$out" "fixture: lease session done" || fail "the session run did not finish"
grep -qF "fixture: lease bundle_session_set ok=true" "$out" || fail "the session was not kept: $(grep -F 'fixture: lease' "$out")"
stop

# 4: intent Start and the session at boot; the claim is answered 409
# RUNTIME_CLAIM_STALE: the node yields to the other runtime, the broker is
# told, and the channel opens its stream with a ticket for the worker.
printf '1' >"$work/data/com.quelvo.app/compute_user_intent"
printf '409\n{"error":"RUNTIME_CLAIM_STALE"}' >"$work/ctl/claim"
browser='{"runtimeArbitration":"v1","activeRuntime":"browser","activeRuntimeId":"b-1","callerRuntimeId":"d-1"}'
printf '200\n%s' "$browser" >"$work/ctl/runtime"
printf '200\n{"ticket":"tk-lease","url":"https://sig.quelvo.example:%s/s","exp":%s}' "$(cat "$work/sse-port")" \
  "$(($(date +%s) + 7200))" >"$work/ctl/signal-ticket"
: >"$work/ctl/events"
: >"$work/requests.log"
out=$work/held
run_with "$out" --scenario=lease-held --signal-ca="$work/ca.pem" --signal-host=sig.quelvo.example --user-bearer=fx-bearer
wait_for "$out" "fixture: lease held compute_yield_state ok=true value=true" ||
  fail "compute_yield_state never answered true: $(grep -E 'fixture: lease|boot resume|runtime-claim' "$out" | head -5)"
grep -qF 'POST /api/device/worker/runtime/claim auth=Bearer fx-bearer body={"via":"auto","worker_id":"w-lease"}' \
  "$work/requests.log" || fail "no boot claim with the bearer: $(head -3 "$work/requests.log")"
wait_for "$work/requests.log" 'POST /v1/me/stop auth=Bearer t-lease body={"reason":"browser_takeover"}' ||
  fail "the broker was not told browser_takeover"
wait_for "$work/requests.log" "GET /api/device/worker/signal-ticket?worker_id=w-lease auth=Bearer fx-bearer" ||
  fail "no ticket request for the worker"
wait_for "$work/requests.log" "GET /api/device/worker/runtime?worker_id=w-lease" || fail "no lease read"
wait_for "$work/requests.log" "SSE GET /s auth=Bearer tk-lease" || fail "the stream was not opened with the ticket"
wait_for "$out" "[fenrow] connected (connection 1)" || fail "the channel did not connect"

# While yielded, a change on the stream brings a read; a 401 on it asks the
# page for a fresh bearer.
printf '401\n{}' >"$work/ctl/runtime"
printf 'data: {"w":"w-lease"}\n\n' >>"$work/ctl/events"
wait_for "$out" "fixture: lease event auth-refresh-needed null" || fail "no auth-refresh-needed at the page"

# The worker comes free: the next change brings the read, the return claim
# and the yield's end at the page.
printf '200\n{"runtimeArbitration":"v1","activeRuntime":null}' >"$work/ctl/runtime"
printf '200\n{"runtimeArbitration":"v1","activeRuntime":"desktop","activeRuntimeId":"d-1","callerRuntimeId":"d-1"}' \
  >"$work/ctl/claim"
claims=$(grep -c "runtime/claim" "$work/requests.log")
printf 'event: resync\n\n' >>"$work/ctl/events"
wait_for "$out" "fixture: lease event compute_yield_changed false" ||
  fail "no compute_yield_changed false at the page: $(grep -F 'lease event' "$out")"
[ "$(grep -c "runtime/claim" "$work/requests.log")" -gt "$claims" ] || fail "no return claim"
# With intent Start the node is started again (the fixture has no compute bundle to run).
grep -qF "[etap2] the other runtime let go" "$out" || fail "no resume after the return claim"
stop

[ "$failures" -eq 0 ] && echo "app_lease_test: all checks passed"
exit "$failures"
