#!/usr/bin/env bash
# The assembled node on a full disk, against the local network of stand-ins,
# with every folder it writes on a small file system of the test's own: a
# deploy that meets the full disk reaches the deploy channel as BUNDLE_FAILED
# naming the full disk (and a deploy once room is back installs); the model
# download the page starts on a full disk stops before the hub serves the
# file again and again, and its line says the disk is full; each reload of
# the page on the full disk leaves the deploy channel live (the address it
# sets again cannot be saved, and is dialled all the same) and the page goes
# on to register the device.
#   app_disk_full_node_test.sh <quelvo-local-network> <quelvo-app-local> <page port> <tiny GGUF model>
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/small_disk_lib.sh"
small_disk_enter 64M "$@"
net=$1
app=$2
port=$3
model=$4
source "$here/app_test_lib.sh"
small_disk_mount
netpid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; [ -n "$netpid" ] && kill "$netpid" 2>/dev/null; wait 2>/dev/null;
      umount -l "$disk" 2>/dev/null; rm -rf "$work"' EXIT
records=$work/net/records.jsonl
out=$work/app.out
err=$work/app.err

show_logs() {
  echo "--- app stdout"; grep -av '^\s*$' "$out" | tail -40
  echo "--- app stderr"; tail -20 "$err"
  echo "--- network records"; tail -15 "$records" 2>/dev/null
}
die() {
  echo "FAIL: $*"
  show_logs
  exit 1
}
# wait_text <text> [tenths of a second, 1200 unless given]: a line of the
# program's, on standard output or standard error.
wait_text() {
  for _ in $(seq 1 "${2:-1200}"); do
    grep -aqF -- "$1" "$out" "$err" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# A python expression over `r`, each record the network kept.
record_count() {
  /usr/bin/python3 - "$records" "$1" <<'PY'
import json, sys
rs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
print(sum(1 for r in rs if eval(sys.argv[2], {}, {"r": r})))
PY
}
record_field() {  # record_field <expression that picks> <expression of the field>
  /usr/bin/python3 - "$records" "$1" "$2" <<'PY'
import json, sys
rs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
print(next((eval(sys.argv[3], {}, {"r": r}) for r in rs if eval(sys.argv[2], {}, {"r": r})), ""))
PY
}
wait_record() {  # wait_record <expression> [tenths of a second, 1200 unless given]
  for _ in $(seq 1 "${2:-1200}"); do
    [ "$(record_count "$1" 2>/dev/null)" -gt 0 ] 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
net_field() { /usr/bin/python3 -c "import json,sys; print(eval(sys.argv[1], {}, {'v': json.loads(open(sys.argv[2]).readline())}))" "$1" "$work/network.json"; }
control() {  # control <path> [json body]
  curl -sf -X POST -H 'Content-Type: application/json' --data "${2:-{\}}" "$(net_field "v['control']")$1"
}
deploy() {  # deploy <bundle id>: the nonce of a small signed bundle sent to the node
  control /deploy '{"bundleId":"'"$1"'","kind":"NodeScript","version":"1.0.0",
    "script":"console.log(\"a bundle deployed on a small disk\");","manifest":{"bundle_id":"disk-probe"}}' |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["nonce"])'
}

# The network, and the node paired with its test account while there is room.
mkdir -p "$work/net"
"$net" --page-port="$port" --state-dir="$work/net" --model="$model" >"$work/network.json" 2>"$work/net.err" &
netpid=$!
for _ in $(seq 1 300); do [ -s "$work/network.json" ] && break; kill -0 "$netpid" 2>/dev/null || break; sleep 0.1; done
[ -s "$work/network.json" ] || { echo "FAIL: the local network did not start: $(cat "$work/net.err")"; exit 1; }
data=$XDG_DATA_HOME/com.quelvo.app
mkdir -p "$data"
"$app" --network="$work/network.json" --static-router-port=0 --report-address >"$out" 2>"$err" &
pid=$!
wait_text "local: main window at quelvo-app://localhost/welcome" || die "the window did not reach /welcome"
code=$(net_field "v['account']['pairingCode']")
"$app" --network="$work/network.json" "quelvo://pair?code=$code" >"$work/second.out" 2>&1
wait_record "r.get('kind') == 'pair'" || die "no pairing request reached the network"
wait_record "r.get('kind') == 'channel-auth' and r.get('verified') is True" || die "the node did not sign in on the deploy channel"
main_nonce=$(record_field "r.get('kind') == 'deploy' and r.get('by') == 'operator'" "r['nonce']")
[ -n "$main_nonce" ] || wait_record "r.get('kind') == 'deploy' and r.get('by') == 'operator'" ||
  die "the network did not push its main script at the sign-in"
main_nonce=$(record_field "r.get('kind') == 'deploy' and r.get('by') == 'operator'" "r['nonce']")
wait_record "r.get('kind') == 'installed' and r['frame'].get('envelope_nonce') == '$main_nonce'" ||
  die "the main script was not installed while there was room"
wait_text "model prefetch: " || die "the page did not look for models to fetch after the pairing"
echo "  paired; the main script installed; the page looked for models: $(grep -aoh 'model prefetch: .*' "$out" "$err" | head -1)"

# Ends the page's web process, as a crash would: the window starts the page
# again, whose boot sets the backend address again.
reload_page() {  # reload_page <how many reloads so far, this one counted>
  local web
  web=$(pgrep -P "$pid" -x WebKitWebProces | head -1)
  [ -n "$web" ] || die "no web process of the page found"
  kill -KILL "$web"
  wait_count "the web process of its page ended" "$1" || die "the window did not notice its web process end"
}
count_text() { cat "$out" "$err" 2>/dev/null | grep -acF -- "$1"; }
wait_count() {  # wait_count <text> <n> [tenths of a second, 1200 unless given]: n lines of the program's hold it
  for _ in $(seq 1 "${3:-1200}"); do
    [ "$(count_text "$1")" -ge "$2" ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
verified="r.get('kind') == 'channel-auth' and r.get('verified') is True"
# After the page's reload number <n> on the full disk: the address it set was
# not saved, the node signed in on the deploy channel again all the same, and
# a deploy sent then reaches it.
channel_live_after_reload() {  # channel_live_after_reload <n> <sign-ins before the first reload>
  wait_count "asset-sync: the address was not saved: the disk is full" "$1" 300 ||
    fail "reload $1 on the full disk: no line says the address was not saved"
  local _i
  for _i in $(seq 1 600); do
    [ "$(record_count "$verified")" -ge $(($2 + $1)) ] && break
    sleep 0.1
  done
  [ "$(record_count "$verified")" -ge $(($2 + $1)) ] ||
    { fail "reload $1 on the full disk left the node without a deploy channel: $(grep -ahE 'configure_backend|asset-sync: (backend URL|the address)' "$out" "$err" | tail -2)"; return; }
  # The page takes the unsaved address as a warning and registers the device all the same.
  wait_count "[layout] backend address set, the address was not saved: the disk is full" "$1" 300 ||
    fail "reload $1 on the full disk: the page did not take the unsaved address as a warning"
  [ "$(cat "$out" "$err" | grep -aF "device-register-with-backend failed" | grep -acF "not saved")" = 0 ] ||
    fail "reload $1 on the full disk: the page took the unsaved address for a failed registration"
  local nonce
  nonce=$(deploy 0d7e3a52-8c1b-4f6e-9a2d-5b4c3e2f1a09) || { fail "the network refused the deploy after reload $1"; return; }
  wait_record "r.get('kind') == 'install-failed' and r['frame'].get('envelope_nonce') == '$nonce'" 1200 ||
    { fail "the deploy after reload $1 on the full disk got no answer over the deploy channel"; return; }
  echo "  reload $1 on the full disk: the address not saved, the channel live again, a deploy answered"
}

# ------------------------------------------------------------ a deploy on the full disk
small_disk_fill || die "the small disk did not fill"
began=$(now_ms)
nonce=$(deploy 0d7e3a52-8c1b-4f6e-9a2d-5b4c3e2f1a09) || die "the network refused the deploy"
failed="r.get('kind') == 'install-failed' and r['frame'].get('envelope_nonce') == '$nonce'"
if wait_record "$failed" 1200; then
  outcome_ms=$(( $(now_ms) - began ))
  reason=$(record_field "$failed" "r['frame'].get('reason', '')")
  case "$reason" in
    *"the disk is full"*) ;;
    *) fail "BUNDLE_FAILED for the deploy on the full disk does not say the disk is full: '$reason'" ;;
  esac
  wait_text "failed on a full disk" || fail "no line in the node's log names the full disk for the deploy"
  echo "  the deploy on the full disk: BUNDLE_FAILED after ${outcome_ms} ms: $reason"
else
  fail "no outcome of the deploy on the full disk reached the deploy channel in 120 s (BUNDLE_FAILED was due); the node said: $(grep -ahE 'ws source: (dropping|deploy of)' "$out" "$err" | tail -1)"
fi
[ "$(record_count "r.get('kind') == 'installed' and r['frame'].get('envelope_nonce') == '$nonce'")" = 0 ] ||
  fail "the deploy on the full disk was reported installed"
kill -0 "$pid" 2>/dev/null || die "the node ended on the full disk"

# Room again: the next deploy installs.
small_disk_free
nonce=$(deploy 0d7e3a52-8c1b-4f6e-9a2d-5b4c3e2f1a09) || die "the network refused the deploy once room was back"
wait_record "r.get('kind') == 'installed' and r['frame'].get('envelope_nonce') == '$nonce'" 1200 ||
  fail "the deploy once room was back was not installed: $(record_field "r.get('kind') == 'install-failed' and r['frame'].get('envelope_nonce') == '$nonce'" "r['frame'].get('reason')")"

# ------------------------------------------------------------ a model download on the full disk
# The operator's signed manifest is placed while there is room; the disk
# fills; the page's next start (after its web process is ended) asks for the
# model, as it does after every start of the page.
cp "$(net_field "v['modelManifestFile']")" "$data/model-manifest.json" || die "the network wrote no model manifest"
model_id=$(net_field "v['modelId']")
small_disk_fill || die "the small disk did not fill again"
signins=$(record_count "$verified")
reload_page 1
if wait_text "model $model_id failed" 1800; then
  line=$(grep -aoh "model $model_id failed.*" "$out" "$err" | head -1)
  case "$line" in
    *"the disk is full"*) ;;
    *) fail "the failed model download's line does not say the disk is full: '$line'" ;;
  esac
  asked=$(record_count "r.get('kind') == 'model-request' and r.get('port') == 'download'")
  [ "$asked" -le 1 ] || fail "the hub served the model $asked times on the full disk (once at most is due)"
  echo "  the model download on the full disk: $asked download(s) from the hub; $line"
else
  fail "the model download on the full disk did not end with a line in 180 s; the hub served the model $(record_count "r.get('kind') == 'model-request' and r.get('port') == 'download'") times meanwhile (once at most is due)"
fi
kill -0 "$pid" 2>/dev/null || die "the node ended on the full disk"

# ------------------------------------------------------------ the deploy channel after reloads on the full disk
channel_live_after_reload 1 "$signins"
reload_page 2
channel_live_after_reload 2 "$signins"
kill -0 "$pid" 2>/dev/null || die "the node ended on the full disk"
small_disk_free

kill -TERM "$pid"
for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || fail "the node exited $code after SIGTERM"
if [ "$failures" -ne 0 ]; then
  show_logs
  exit 1
fi
echo "app disk full, node: all checks passed"
