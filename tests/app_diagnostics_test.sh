#!/usr/bin/env bash
# The diagnostics snapshot in the running application, from the fixture page:
# a signed bundle staged by hand is installed and started by the autostart
# sweep in a real quelvo-bundle-host, and the snapshot lists it as running
# (the node runner's hosts with their start times). The record is compared
# whole with app_diagnostics.golden.json, its varying values (times, the
# page's session start) replaced first, so the field order and the forms the
# record writer gives are held. Where user namespaces are refused, the
# fence's one warning about that road (its words name this kernel's
# Landlock) must be among the recent events, once; it is taken out before
# the comparison, and anywhere else it must not be there.
#   app_diagnostics_test.sh <quelvo-app-fixture> <quelvo-bundle-host> <quelvo_stage_fixture_bundle>
set -uo pipefail
app=$1
host=$2
stage=$3
here=$(dirname "${BASH_SOURCE[0]}")
source "$here/app_test_lib.sh"
source "$here/road_lib.sh"
out=$work/stdout
data=$XDG_DATA_HOME/com.quelvo.app
export QUELVO_BUNDLE_HOST_EXE=$(readlink -f "$host")
n=0
# Hands the page its next command; prints the answer's value. Call it in
# this shell (its output redirected, never in $(...)), so the count goes on.
step() {
  n=$((n + 1))
  printf '%s' "$1" >"$work/scenario/.step" && mv "$work/scenario/.step" "$work/scenario/step-$n.json"
  wait_for "$out" "fixture: steps $n " || { fail "step $n not answered"; return; }
  grep -F -m1 "fixture: steps $n " "$out" | sed 's/^.* ok=true value=//'
}
# Times become <time>. The bundle's byte count must be that of its installed
# files, which name the folder it lies in (so its length varies with TMPDIR):
# it becomes <its files>.
normalise() {
  /usr/bin/python3 -c '
import json, os, re, sys
time = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$")
def walk(v):
    if isinstance(v, dict): return {k: walk(x) for k, x in v.items()}
    if isinstance(v, list): return [walk(x) for x in v]
    return "<time>" if isinstance(v, str) and time.match(v) else v
record = json.loads(sys.stdin.read())
road = [e for e in record.get("recent_events", []) if sys.argv[2] in e.get("message", "")]
want = 0 if sys.argv[1] == "1" else 1
if len(road) != want:
    sys.exit(f"the fence warning about user namespaces is listed {len(road)} times, not {want}: {road}")
if road and road[0].get("severity") != "warn":
    sys.exit(f"the fence warning about user namespaces is not a warning: {road[0]}")
record["recent_events"] = [e for e in record.get("recent_events", []) if e not in road]
for b in record.get("installed_bundles", []):
    folder, files = os.path.join(sys.argv[3], b["bundle_id"]), 0
    for top, _, names in os.walk(folder):
        files += sum(os.lstat(os.path.join(top, n)).st_size for n in names)
    if b.get("size_bytes") != files:
        sys.exit(f"{b['bundle_id']} counts {b.get('size_bytes')} bytes, its files in {folder} {files}")
    b["size_bytes"] = "<its files>"
print(json.dumps(walk(record), indent=1))' "$user_namespaces" "$road_warning" "$data/bundles/scripts"
}
mkdir -p "$work/scenario"
key=$("$stage" "$work/keyonly" probe probe "1") || { echo "FAIL: no key"; exit 1; }
"$app" --verification-key="$key" --scenario=steps --scenario-dir="$work/scenario" --exit-when="$work/done" >"$out" 2>&1 &
pid=$!
wait_for "$out" "fixture: steps ready" || fail "the program did not get ready"
wait_for "$out" "asset-sync initialised" || fail "no delivery state"

"$stage" "$data/.staged" diag-1 diag.node "setInterval(() => {}, 1000);" '{"auto_start":true}' >/dev/null ||
  fail "staging failed"
wait_for "$out" "autostart: started 'diag.node' from $data/bundles/scripts/diag.node/content/index.js" ||
  fail "the bundle was not started"
# The host registers once it runs: ask until the snapshot shows it.
for _ in $(seq 1 50); do
  step '{"cmd":"diagnostics_snapshot"}' >"$work/answer"
  snapshot=$(cat "$work/answer")
  grep -qF '"running":true' <<<"$snapshot" && break
  sleep 0.2
done
grep -qF '"running":true' <<<"$snapshot" || fail "the running host is not listed: $snapshot"
# Key order survives the normalising (Python keeps it), so the diff holds it too.
echo "$snapshot" | normalise >"$work/snapshot.json" || fail "the snapshot is not JSON or not of this road: $snapshot"
diff -u "$here/app_diagnostics.golden.json" "$work/snapshot.json" || fail "the snapshot differs from the golden record"

# The deploy channel's own count of failed connections shows in every state:
# a stand-in that drops the channel's first connection and holds the second
# without answering keeps it connecting after one failure.
cat >"$work/channel.py" <<'PY'
import socket, sys, threading, time
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(8)
open(sys.argv[1], "w").write(str(srv.getsockname()[1]))
channel = 0
held = []
while True:
    c, _ = srv.accept()
    head = b""
    while b"\r\n\r\n" not in head:
        part = c.recv(4096)
        if not part:
            break
        head += part
    if b" /node/ws" in head.split(b"\r\n", 1)[0]:
        channel += 1
        if channel == 1:
            c.close()
        else:
            held.append(c)
    else:
        c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        c.close()
PY
/usr/bin/python3 "$work/channel.py" "$work/channel-port" &
channel_pid=$!
for _ in $(seq 1 100); do [ -s "$work/channel-port" ] && break; sleep 0.05; done
step "{\"cmd\":\"asset_set_backend_url\",\"args\":{\"url\":\"http://127.0.0.1:$(cat "$work/channel-port")\"}}" >/dev/null
reading=
for _ in $(seq 1 300); do
  step '{"cmd":"diagnostics_snapshot"}' >"$work/answer"
  reading=$(/usr/bin/python3 -c 'import json, sys; w = json.load(sys.stdin)["ws_state"]; print(w["state"], w["reconnect_attempts"])' <"$work/answer")
  [ "$reading" = "connecting 1" ] && break
  sleep 0.1
done
[ "$reading" = "connecting 1" ] || fail "connecting after one failure, the snapshot reads: $reading"
kill "$channel_pid" 2>/dev/null

touch "$work/done"
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || fail "the program exited $code"
if [ "$failures" -ne 0 ]; then
  echo "--- stdout"; cat "$out"
  exit 1
fi
echo "app diagnostics: all checks passed"
