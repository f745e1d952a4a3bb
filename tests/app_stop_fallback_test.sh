#!/usr/bin/env bash
# Start and Stop in the running application when the only runnable bundle
# is not a node-manager: Start falls back to it, the running state counts
# its host, and Stop ends that host (the running state then says so); then a
# claim the API service refuses ends that host as Stop does.
#   app_stop_fallback_test.sh <quelvo-app-fixture> <quelvo-bundle-host> <quelvo_stage_fixture_bundle>
set -uo pipefail
app=$1
host=$2
stage=$3
source "$(dirname "${BASH_SOURCE[0]}")/app_test_lib.sh"
out=$work/stdout
data=$XDG_DATA_HOME/com.quelvo.app
export QUELVO_BUNDLE_HOST_EXE=$(readlink -f "$host")
n=0
mkdir -p "$work/scenario"
key=$("$stage" "$work/keyonly" probe probe "1") || { echo "FAIL: no key"; exit 1; }
"$app" --verification-key="$key" --scenario=steps --scenario-dir="$work/scenario" --exit-when="$work/done" \
  >"$out" 2>&1 &
pid=$!
wait_for "$out" "fixture: steps ready" || fail "the program did not get ready"
wait_for "$out" "asset-sync initialised" || fail "no delivery state"
# Not started on its own: only the person's Start brings it up.
"$stage" "$data/.staged" worker-1 worker.node "setInterval(() => {}, 1000);" >/dev/null || fail "staging failed"
# The boot's own pass or the drain loop installs it.
wait_for "$out" "'worker.node' (kind=NodeScript) -> " || fail "the bundle was not installed"

page_step '{"cmd":"compute_user_is_running"}'
[ "$answer" = "ok=true value=false" ] || fail "running before the Start: $answer"
page_step '{"cmd":"compute_user_start"}'
[ "$answer" = "ok=true value=null" ] || fail "the Start failed: $answer"
wait_for "$out" "compute_user_start: 'worker.node' started" || fail "Start did not start the bundle"
page_step '{"cmd":"compute_user_is_running"}'
[ "$answer" = "ok=true value=true" ] || fail "the running state does not count the host Start started: $answer"
page_step '{"cmd":"compute_user_stop"}'
[ "$answer" = "ok=true value=null" ] || fail "the Stop failed: $answer"
wait_for "$out" "compute_user_stop: stopped 1 bundle(s) (pool_mode=false)" || fail "Stop did not stop the bundle"
wait_for "$out" "bundle host for worker.node ended" || fail "the host of worker.node did not end"
page_step '{"cmd":"compute_user_is_running"}'
[ "$answer" = "ok=true value=false" ] || fail "running after the Stop: $answer"
pgrep -f -- "--bundle $(readlink -f "$data")/bundles/scripts/worker.node" >/dev/null && fail "its host still runs"

touch "$work/done"
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || fail "the program exited $code"

# A refused claim takes down what Stop would: Start falls back to the same
# bundle, the API stand-in answers its claim 403, and the host ends.
cat >"$work/api.py" <<'PY'
import http.server, sys
class Api(http.server.BaseHTTPRequestHandler):
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n: self.rfile.read(n)
        status = 403 if self.path.split("?")[0].endswith("/runtime/claim") else 200
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    do_GET = do_POST = answer
    def log_message(self, *a): pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Api)
open(sys.argv[1], "w").write(str(srv.server_port))
srv.serve_forever()
PY
/usr/bin/python3 "$work/api.py" "$work/api-port" &
api=$!
for _ in $(seq 1 100); do [ -s "$work/api-port" ] && break; sleep 0.05; done
out=$work/refused n=0
rm -rf "$work/scenario" "$work/done"
mkdir -p "$work/scenario"
QUELVO_BACKEND_URL="http://127.0.0.1:$(cat "$work/api-port")" QUELVO_SIGNAL=off \
  "$app" --verification-key="$key" --user-bearer=fx-bearer --scenario=steps --scenario-dir="$work/scenario" \
  --exit-when="$work/done" >"$out" 2>&1 &
pid=$!
wait_for "$out" "fixture: steps ready" || fail "the program did not get ready (refused claim)"
page_step '{"cmd":"bundle_session_set","args":{"sessionJson":"{\"workerId\":\"w-fallback\",\"accessToken\":\"t-fallback\"}"}}'
[ "$answer" = "ok=true value=null" ] || fail "the session was not kept: $answer"
page_step '{"cmd":"compute_user_start"}'
[ "$answer" = "ok=true value=null" ] || fail "the Start failed (refused claim): $answer"
wait_for "$out" "runtime-claim: server refused this session with HTTP 403" || fail "the claim was not refused"
wait_for "$out" "bundle host for worker.node ended" || fail "the refused claim left the fallback's host running"
page_step '{"cmd":"compute_user_is_running"}'
[ "$answer" = "ok=true value=false" ] || fail "running after the refused claim: $answer"
touch "$work/done"
wait "$pid"; code=$?; pid=
kill "$api" 2>/dev/null; wait "$api" 2>/dev/null
[ "$code" = 0 ] || fail "the program exited $code (refused claim)"
if [ "$failures" -ne 0 ]; then
  echo "--- stdout"; cat "$work/stdout"
  echo "--- refused"; cat "$work/refused" 2>/dev/null
  exit 1
fi
echo "app stop fallback: all checks passed"
