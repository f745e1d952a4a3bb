#!/usr/bin/env bash
# Start and Stop in the running application when the only runnable bundle
# is not a node-manager: Start falls back to it, the running state counts
# its host, and Stop ends that host (the running state then says so); then a
# claim the API service refuses, and a remote stop on the deploy channel,
# end that host as Stop does.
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

# A remote stop takes down what Stop would: with the fallback running after
# Start, the operator installs a node-manager that nobody starts and the
# deploy channel's stand-in sends a signed SCRIPT_STOP for it; the
# fallback's host ends.
cat >"$work/channel.py" <<'PY'
import base64, hashlib, json, os, socket, struct, sys, time
workdir = sys.argv[1]
def put(name, text):
    open(os.path.join(workdir, name + ".tmp"), "w").write(text)
    os.rename(os.path.join(workdir, name + ".tmp"), os.path.join(workdir, name))
def read_exact(c, n):
    b = b""
    while len(b) < n:
        part = c.recv(n - len(b))
        if not part:
            raise EOFError
        b += part
    return b
def send(c, opcode, payload):
    n = len(payload)
    head = bytes([0x80 | opcode])
    head += bytes([n]) if n < 126 else (bytes([126]) + struct.pack("!H", n) if n < 65536 else bytes([127]) + struct.pack("!Q", n))
    c.sendall(head + payload)
def receive(c):
    while True:
        b0, b1 = read_exact(c, 2)
        n = b1 & 0x7F
        if n == 126: n = struct.unpack("!H", read_exact(c, 2))[0]
        elif n == 127: n = struct.unpack("!Q", read_exact(c, 8))[0]
        mask = read_exact(c, 4) if b1 & 0x80 else b"\0\0\0\0"
        data = bytes(x ^ mask[i % 4] for i, x in enumerate(read_exact(c, n)))
        op = b0 & 0x0F
        if op == 9: send(c, 10, data); continue
        if op == 8: raise EOFError
        if op == 1: return data.decode()
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(8)
put("channel-port", str(srv.getsockname()[1]))
while True:
    c, _ = srv.accept()
    head = b""
    while b"\r\n\r\n" not in head:
        part = c.recv(4096)
        if not part: break
        head += part
    lines = head.decode(errors="replace").split("\r\n")
    if " /node/ws" not in lines[0]:
        c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        c.close()
        continue
    key = next(l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("sec-websocket-key:"))
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
    c.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + accept + "\r\n\r\n").encode())
    try:
        send(c, 1, json.dumps({"type": "AUTH_CHALLENGE", "nonce_b64": base64.b64encode(os.urandom(32)).decode()}).encode())
        if json.loads(receive(c)).get("type") != "AUTH_RESPONSE":
            c.close(); continue
        put("channel-authed", "1")
        order = os.path.join(workdir, "channel-order")
        while not os.path.exists(order): time.sleep(0.1)
        send(c, 1, open(order).read().encode())
        os.rename(order, order + "-sent")
        while True: receive(c)
    except (EOFError, OSError):
        c.close()
PY
/usr/bin/python3 "$work/channel.py" "$work" &
channel=$!
for _ in $(seq 1 100); do [ -s "$work/channel-port" ] && break; sleep 0.05; done
out=$work/remote n=0
rm -rf "$work/scenario" "$work/done"
mkdir -p "$work/scenario"
QUELVO_SIGNAL=off "$app" --verification-key="$key" --scenario=steps --scenario-dir="$work/scenario" \
  --exit-when="$work/done" >"$out" 2>&1 &
pid=$!
wait_for "$out" "fixture: steps ready" || fail "the program did not get ready (remote stop)"
wait_for "$out" "asset-sync initialised" || fail "no delivery state (remote stop)"
page_step '{"cmd":"compute_user_start"}'
[ "$answer" = "ok=true value=null" ] || fail "the Start failed (remote stop): $answer"
wait_for "$out" "compute_user_start: 'worker.node' started" || fail "Start did not fall back to the bundle (remote stop)"
"$stage" "$data/.staged" manager-1 node-manager "setInterval(() => {}, 1000);" >/dev/null || fail "staging the node-manager failed"
wait_for "$out" "'node-manager' (kind=NodeScript) -> " || fail "the node-manager was not installed"
page_step "{\"cmd\":\"asset_set_backend_url\",\"args\":{\"url\":\"http://127.0.0.1:$(cat "$work/channel-port")\"}}"
[ "$answer" = "ok=true value=null" ] || fail "the backend address was not taken: $answer"
wait_for "$work/channel-authed" "1" || fail "the node did not sign in on the deploy channel"
# A fresh envelope signed by the test signer, for the order.
"$stage" "$work/orders" stop-1 node-manager "0" >/dev/null || fail "signing the order failed"
/usr/bin/python3 -c 'import json, sys
print(json.dumps({"type": "SCRIPT_STOP", "bundle_id": "node-manager", "script_id": "node-manager",
                  "envelope": json.load(open(sys.argv[1]))}))' "$work/orders/stop-1/envelope.json" >"$work/order.tmp" &&
  mv "$work/order.tmp" "$work/channel-order"
wait_for "$out" "note_remote_stop: 'node-manager' — remote_stop_pending set" || fail "the remote stop was not taken"
wait_for "$out" "bundle host for worker.node ended" || fail "the remote stop left the fallback's host running"
pgrep -f -- "--bundle $(readlink -f "$data")/bundles/scripts/worker.node" >/dev/null && fail "the fallback's host still runs after the remote stop"
touch "$work/done"
wait "$pid"; code=$?; pid=
kill "$channel" 2>/dev/null; wait "$channel" 2>/dev/null
[ "$code" = 0 ] || fail "the program exited $code (remote stop)"
if [ "$failures" -ne 0 ]; then
  echo "--- stdout"; cat "$work/stdout"
  echo "--- refused"; cat "$work/refused" 2>/dev/null
  echo "--- remote"; cat "$work/remote" 2>/dev/null
  exit 1
fi
echo "app stop fallback: all checks passed"
