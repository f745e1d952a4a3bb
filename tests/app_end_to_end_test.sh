#!/usr/bin/env bash
# The whole node against the local network of stand-ins: quelvo-local-network
# plays every service, quelvo-app-local is the real application with the web
# interface built for the network's page origin, driven as a person does
# (keys on the X display, a browser that only records what it was asked to
# open, a second launch with the pairing link). Each step prints what it
# checked and the seconds it took; the first failure names its step and
# shows the last lines of every program's log; the last lines list each
# step's time. Run under tests/own_network.sh, the network also serves its
# scrape page beside loopback, so step 5 scrapes it through the fence; where
# the machine refuses that namespace, step 5 is skipped with the reason.
# Where user namespaces are refused, step 5 checks that the scrape answers
# the fence's reason and that no render host starts; the other steps are the
# same on both roads.
#   app_end_to_end_test.sh <quelvo-local-network> <quelvo-app-local> <quelvo_shell_xtool> <page port>
#                          <tiny GGUF model the hub serves>
set -uo pipefail
net=$1
app=$2
xtool=$3
port=$4
model=$5
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/app_test_lib.sh"
source "$here/rig_screen_lib.sh"
source "$here/road_lib.sh"
netpid=; watcher=
trap 'trap_keep; [ -n "$pid" ] && kill "$pid" 2>/dev/null; for p in $netpid $watcher; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
shots=${QUELVO_E2E_SHOTS:-$work/shots}
trap_keep() { [ -n "${QUELVO_E2E_SHOTS:-}" ] && cp "$work"/*.out "$work"/*.err "$work"/*.txt "$work"/net/records.jsonl "$shots"/ 2>/dev/null; }
mkdir -p "$shots"
store="$XDG_DATA_HOME/com.quelvo.app/store.json"

# ---------------------------------------------------------------- steps
step=0; step_name=; step_t0=
begin() { step=$1; step_name=$2; step_t0=$(date +%s%N); }
checked() { echo "  step $step: $*"; }
times=()
passed() {
  local ms=$((($(date +%s%N) - step_t0) / 1000000)) took
  took=$(printf '%d.%d s' $((ms / 1000)) $((ms % 1000 / 100)))
  printf 'step %s passed (%s): %s\n' "$step" "$step_name" "$took"
  times+=("step $step ($step_name): $took")
}
skipped() {
  echo "step $step skipped ($step_name): $*"
  times+=("step $step ($step_name): skipped — $*")
}
logs() {
  for f in net app second third; do
    [ -f "$work/$f.out" ] || continue
    echo "--- $f.out"; grep -v '^\s*$' "$work/$f.out" | tail -25
    [ -s "$work/$f.err" ] && { echo "--- $f.err"; tail -15 "$work/$f.err"; }
  done
  echo "--- records"; tail -10 "$work/net/records.jsonl" 2>/dev/null
}
# The first failure ends the run: every later step stands on it.
# What a failed run saw stays behind for whoever looks next.
die() {
  echo "FAIL: step $step ($step_name): $*"
  logs
  local keep
  # Not under $TMPDIR: a road runner removes that folder when the run ends.
  keep=$(mktemp -d "${QUELVO_KEEP_DIR:-/var/tmp}/quelvo-e2e-failed.XXXXXX") &&
    cp -r "$shots" "$work"/*.out "$work"/*.err "$work"/*.txt "$work"/*.tsv "$work/net/records.jsonl" "$keep"/ 2>/dev/null
  echo "the run's logs and screens are kept in $keep"
  exit 1
}

wait_text() {  # wait_text <file> <text> [tenths of a second, 600 unless given]
  local file=$1 text=$2
  for _ in $(seq 1 "${3:-600}"); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.1
  done
  return 1
}
wait_store() {  # python expression over the store's object `s`
  for _ in $(seq 1 600); do
    /usr/bin/python3 -c "import json,sys; s=json.load(open('$store')); sys.exit(0 if ($1) else 1)" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# A python expression over `r`, each record the network kept, until one holds.
wait_record() {
  for _ in $(seq 1 600); do
    /usr/bin/python3 - "$work/net/records.jsonl" "$1" 2>/dev/null <<'PY' && return 0
import json, sys
rs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
sys.exit(0 if any(eval(sys.argv[2], {}, {"r": r}) for r in rs) else 1)
PY
    sleep 0.1
  done
  return 1
}
# The field of the first record that holds, and how many hold.
record_field() {
  /usr/bin/python3 - "$work/net/records.jsonl" "$1" "$2" <<'PY'
import json, sys
rs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
print(next(eval(sys.argv[3], {}, {"r": r}) for r in rs if eval(sys.argv[2], {}, {"r": r})))
PY
}
record_count() {
  /usr/bin/python3 - "$work/net/records.jsonl" "$1" <<'PY'
import json, sys
rs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
print(sum(1 for r in rs if eval(sys.argv[2], {}, {"r": r})))
PY
}
net_field() { /usr/bin/python3 -c "import json,sys; v=json.loads(open('$work/network.json').readline()); print(eval(sys.argv[1]))" "$1"; }
control() {  # control <path> [json body]
  curl -sf -X POST -H 'Content-Type: application/json' --data "${2:-{\}}" "$(net_field "v['control']")$1"
}
# The bundle hosts (or the render hosts) among the application's descendants, each with whether it
# runs fenced: in a pid and a network namespace of its own, under a
# system-call filter and without new privileges. One "<pid> <fenced>" a line.
# Where no user namespace can be made (a chroot, some containers) the fence
# starts its hosts without the namespace layer: fenced then means the
# system-call filter and no new privileges.
own_namespaces=$user_namespaces
ns_why=$user_namespaces_why
[ "$own_namespaces" = 1 ] ||
  echo "  no user namespace can be made here ($ns_why): the hosts are checked for the fence's other layers only"
fence_layers="own pid and network namespaces, seccomp, no new privileges"
[ "$own_namespaces" = 1 ] || fence_layers="seccomp, no new privileges; no namespace layer on this machine"
# The render host's fence has no system-call filter (its web processes talk
# over unix sockets, which the filter refuses): "unfiltered" leaves it out.
fenced_hosts() {  # [program name, quelvo-bundle-host unless given] [unfiltered]
  /usr/bin/python3 - "$pid" "${1:-quelvo-bundle-host}" "${2:-}" "$own_namespaces" <<'PY'
import os, sys
root = int(sys.argv[1])
own_namespaces = sys.argv[4] == "1"
parent = {}
for d in os.listdir("/proc"):
    if d.isdigit():
        try:
            parent[int(d)] = int(open(f"/proc/{d}/stat").read().rsplit(")", 1)[1].split()[1])
        except OSError:
            pass
def under(p):
    while p > 1:
        p = parent.get(p, 0)
        if p == root:
            return True
    return False
me = {n: os.readlink(f"/proc/self/ns/{n}") for n in ("pid", "net")}
for p in sorted(parent):
    if not under(p):
        continue
    try:
        exe = open(f"/proc/{p}/cmdline", "rb").read().split(b"\0")[0].decode()
        if not exe.endswith(sys.argv[2]):
            continue
        status = dict(l.split(":", 1) for l in open(f"/proc/{p}/status") if ":" in l)
        ns = {n: os.readlink(f"/proc/{p}/ns/{n}") for n in me}
    except OSError:
        continue
    lacks = [f"{n} namespace" for n in me if ns[n] == me[n]] if own_namespaces else []
    lacks += ["system-call filter"] if status["Seccomp"].strip() != "2" and sys.argv[3] != "unfiltered" else []
    lacks += ["no new privileges"] if status["NoNewPrivs"].strip() != "1" else []
    print(p, "yes" if not lacks else "no (without " + ", ".join(lacks) + ")")
PY
}

# This run's children of this build while the application runs: those of its
# descendants that run them (other tests may run the same programs meanwhile).
# One "<pid> <program>" a line.
own_children() {
  /usr/bin/python3 - "$pid" "$(cd "$(dirname "$app")" && pwd)" <<'PY'
import os, sys
root, bin = int(sys.argv[1]), sys.argv[2]
parent = {}
for d in os.listdir("/proc"):
    if d.isdigit():
        try:
            parent[int(d)] = int(open(f"/proc/{d}/stat").read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            pass
def under(p):
    while p > 1:
        p = parent.get(p, 0)
        if p == root:
            return True
    return False
programs = {f"{bin}/quelvo-{n}" for n in ("bundle-host", "llm-sidecar", "render-host")}
for p in sorted(parent):
    try:
        exe = open(f"/proc/{p}/cmdline", "rb").read().split(b"\0")[0].decode()
    except OSError:
        continue
    if exe in programs and under(p):
        print(p, exe)
PY
}
# Those of the given children (own_children's lines) that still run.
still_running() {
  local p exe
  while read -r p exe; do
    [ -n "$p" ] && [ "$(tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | head -1)" = "$exe" ] && echo "$p $exe"
  done <<<"$1"
}

# The person's browser: records each address it is asked to open.
recording_browser

# ---------------------------------------------------------------- the network
begin 0 "the local network starts"
mkdir -p "$work/net"
scrape_args=()
[ -n "${QUELVO_SCRAPE_ADDRESS:-}" ] &&
  scrape_args=(--scrape-address="$QUELVO_SCRAPE_ADDRESS" --private-address="$QUELVO_PRIVATE_ADDRESS")
"$net" --page-port="$port" --state-dir="$work/net" --model="$model" "${scrape_args[@]}" >"$work/network.json" 2>"$work/net.err" &
netpid=$!
for _ in $(seq 1 300); do [ -s "$work/network.json" ] && break; kill -0 "$netpid" 2>/dev/null || break; sleep 0.1; done
cp "$work/network.json" "$work/net.out" 2>/dev/null
[ -s "$work/network.json" ] || die "quelvo-local-network printed no line"
[ "$(net_field "v['page']")" = "http://127.0.0.1:$port" ] || die "the page origin is not port $port: $(cat "$work/network.json")"
code=$(net_field "v['account']['pairingCode']")
checked "the network's line names the page origin on port $port and a test account"
# The signed model manifest where an operator places it: the node fetches
# its model from the hub stand-in.
data=$XDG_DATA_HOME/com.quelvo.app
mkdir -p "$data"
cp "$(net_field "v['modelManifestFile']")" "$data/model-manifest.json" || die "the network wrote no model manifest"
model_id=$(net_field "v['modelId']")
task_id=3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b
task_post=https://www.instagram.com/p/CxYz123/
control /offer-task '{"assignmentId":"'$task_id'","task_id":"t-local","type":"social_post_screenshot","platform":"instagram",
  "post_url":"'$task_post'","confirm":{"kind":"profile","expected":"@alice_b"},"min_files":1,"max_files":3,
  "estimated_seconds":60,"points_dz":15,"state":"active","due_at":"'$(date -u -d '+40 minutes' +%Y-%m-%dT%H:%M:%SZ)'",
  "nonce":"n-local","ocr":{"langs":["en"],"timeout_ms":20000}}' >/dev/null || die "the network refused the task offer"
checked "the jobs server holds the screenshot task $task_id"
passed

# ---------------------------------------------------------------- 1
begin 1 "pairing with the test account, device registration, consent"
"$app" --network="$work/network.json" --static-router-port=0 --report-address >"$work/app.out" 2>"$work/app.err" &
pid=$!
wait_text "$work/app.out" "local: main window at quelvo-app://localhost/welcome" || die "the window did not reach /welcome"
sleep 1
keys Tab Return || die "the main window was not found"
wait_store "s.get('compute.welcomeSeen') is True" || die "Get started did not store compute.welcomeSeen"
wait_text "$work/app.out" "local: main window at quelvo-app://localhost/onboarding/pair" || die "node setup did not forward to pairing"
sleep 1
keys Tab Tab Return
wait_text "$work/opened.txt" "/desktop-pair" || die "Pair device did not open the browser at /desktop-pair"
grep -qx "http://127.0.0.1:$port/desktop-pair" "$work/opened.txt" || die "the browser was asked for $(cat "$work/opened.txt")"
checked "welcome, node setup and Pair device opened the network's /desktop-pair"
# The web page hands the account's code back through a second launch.
"$app" --network="$work/network.json" "quelvo://pair?code=$code" >"$work/second.out" 2>"$work/second.err"
wait_record "r.get('kind') == 'pair'" || die "no pairing request reached the network"
wait_text "$work/app.out" "local: main window at quelvo-app://localhost/compute" || die "the window did not reach /compute"
wait_store "s.get('compute.accessToken') and s.get('compute.refreshToken')" || die "store.json does not hold the session"
checked "the pairing code reached the auth stand-in; the session is stored; the window is at /compute"
wait_record "r.get('kind') == 'register' and r.get('bearer') is True" || die "the device did not register with the deployment backend"
checked "the device registered with the deployment backend, with the person's bearer"
wait_record "r.get('kind') == 'channel-auth' and r.get('verified') is True" || die "the node did not sign in on the deploy channel"
# The network plays the operator: at the device's first sign-in it pushes
# its main node script, which the start screen waits for. A push that met a
# connection being replaced goes out again on the next (a "resend" record).
main_id=$(net_field "v['mainScript']['bundleId']")
node_id=$(net_field "v['mainScript']['scriptId']")
main_file=$(net_field "v['mainScript']['file']")
host_data=$XDG_STATE_HOME/com.quelvo.app/data/bundle-host/$node_id
main_log=$host_data/$(net_field "v['mainScript']['logFile']")
wait_record "r.get('kind') == 'deploy' and r.get('by') == 'operator'" || die "the network did not push its main script at the sign-in"
main_nonce=$(record_field "r.get('kind') == 'deploy' and r.get('by') == 'operator'" "r['nonce']")
wait_record "r.get('kind') == 'installed' and r['frame'].get('envelope_nonce') == '$main_nonce'" \
  || die "the node never reported the main script installed"
resent=$(record_count "r.get('kind') == 'resend'")
[ "$(record_count "r.get('kind') == 'deploy'")" = 1 ] || die "the main script was deployed more than once"
checked "the node signed in on the deploy channel; the operator's one push of the main script is installed (nonce $main_nonce; sent again after an unanswered connection: $resent)"
# A window wide enough for the columns: the compute page asks for the tasks
# consent once; the dialog holds the focus, its first button agrees.
xdotool windowsize "$(xdotool search --name "^Quelvo Desktop 2.0$" | head -1)" 1280 800
screen_shows consent "Enable Tasks" "Agree" || die "the compute page did not ask for the tasks consent"
keys Tab Return
wait_store "any(v.get('state') == 'enabled' for v in s.get('tasks.consent', {}).values())" \
  || die "Agree & Enable did not store the consent"
checked "the tasks consent was asked on /compute and Agree & Enable stored it"
# The compute page's task column holds the list now: its guide opens by
# itself on the first visit; Escape closes it.
screen_shows tasks-guide "What a task is" || die "the tasks guide did not open in the compute page's task column"
keys Escape
screen_shows task-column "In progress" "Instagram" || die "the compute page's task column does not show the taken task"
checked "the compute page's task column shows the taken task under In progress"
passed

# ---------------------------------------------------------------- 2
begin 2 "Start: the runtime lease is claimed, the node starts, its bundle host fenced"
grep -q "bundle-host: up (pid" "$work/app.out" || die "the idle bundle host did not come up at boot"
hosts=$(fenced_hosts)
idle_host=$hosts
[ -n "$hosts" ] || die "no bundle host runs under the application"
grep -q " no" <<<"$hosts" && die "a bundle host runs outside the fence: $hosts"
checked "the idle bundle host came up at boot, fenced ($fence_layers)"
# Start node: the round button of the lite node's column, found by its words
# (the task column beside it moves it).
screen_shows compute "Start node" || die "the compute page does not offer Start node"
press compute-start "Start node" || die "Start node could not be pressed"
started_at=$(date +%s)
wait_record "r.get('kind') == 'claim'" || die "no runtime claim reached the API service"
wait_text "$work/app.out" "compute_user_start: '$node_id' started" || die "the main script did not start"
screen_shows running "Stop node" || die "the compute page does not show the running node"
hosts=$(fenced_hosts)
[ "$(echo "$hosts" | wc -l)" -ge 1 ] || die "no bundle host runs after the start"
grep -q " no" <<<"$hosts" && die "a bundle host runs outside the fence: $hosts"
checked "Start node claimed the runtime at the API service; the main script started; the page shows Stop node; every bundle host is fenced ($(echo $hosts))"
passed


# ---------------------------------------------------------------- 3
begin 3 "the deploy channel's signed bundle: verified, installed, reported, started fenced"
data=$XDG_DATA_HOME/com.quelvo.app
/usr/bin/python3 - "$data/tavro_runtime.db" "$main_nonce" <<'PY' || die "the replay log does not hold the envelope's nonce $main_nonce"
import sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
sys.exit(0 if db.execute("SELECT 1 FROM replay_log WHERE nonce = ?", (sys.argv[2],)).fetchone() else 1)
PY
checked "the replay log holds the envelope's nonce $main_nonce"
cmp -s "$data/bundles/scripts/$node_id/content/index.js" "$main_file" \
  || die "the installed index.js is not the script that was deployed"
wait_record "r.get('kind') == 'installed' and r['frame'].get('bundle_id') == '$main_id' and r['frame'].get('envelope_nonce') == '$main_nonce'" \
  || die "the node did not report the bundle installed with its nonce"
checked "the archive's index.js is installed under bundles/scripts/$node_id; BUNDLE_INSTALLED named the bundle and its nonce"
grep -q "compute_user_start: '$node_id' started" "$work/app.out" || die "the installed bundle is not the one started"
hosts=$(fenced_hosts)
[ "$(echo "$hosts" | grep -c " yes$")" -ge 2 ] || die "the started bundle has no fenced host of its own: $hosts"
checked "that bundle is the one the Start ran, in a fenced host of its own beside the idle one"
passed

# ---------------------------------------------------------------- 4
# The main script's own steps, each a line of its log (main-script.log in its data folder).
script_says() {  # script_says <text> [tenths of a second]
  wait_text "$main_log" "main script: $1" "${2:-600}"
}
begin 4 "inference: the main script's generation relayed to the sidecar, with the hub's model"
script_says "started" || die "the main script logged nothing: $(ls -la "$host_data" 2>&1)"
script_says "generation: \"hello\" → " 1200 || die "no generation reached the main script: $(grep generation "$main_log")"
checked "the main script's generation answered: $(grep -o 'generation: "hello" → .*' "$main_log")"
grep -q "model $model_id installed at $data/models/$model_id/" "$work/app.out" || die "the model did not come from the hub"
wait_text "$work/app.out" "SIDECAR_BACKEND" || die "no inference sidecar came up"
grep -q "/quelvo-llm-sidecar$" <<<"$(own_children)" || die "no quelvo-llm-sidecar of this build runs under the application"
checked "the model '$model_id' was fetched from the hub into models/; quelvo-llm-sidecar runs under the application and served it"
passed

# ---------------------------------------------------------------- 5
begin 5 "the scrape: the network's page through the launcher, the relay and the fenced render host"
if [ -z "${QUELVO_SCRAPE_ADDRESS:-}" ]; then
  skipped "${QUELVO_OWN_NETWORK_REFUSED:-not run in a network namespace of its own (tests/own_network.sh), so no page is served beside loopback}"
elif [ "$own_namespaces" = 0 ]; then
  # No render host starts without user namespaces: the scrape says why.
  page=$(net_field "v['scrapePage']")
  script_says "scrape: $page failed — $road_scrape_refusal" 600 \
    || die "the main script's scrape of $page did not answer the road's reason: $(grep scrape: "$main_log")"
  grep -qF "$road_warning" "$work/app.out" || die "the node did not log the fence's line about user namespaces"
  [ "$(record_count "r.get('kind') == 'scrape-page'")" = 0 ] || die "a page was fetched where the fence gives no network"
  [ -z "$(fenced_hosts quelvo-render-host unfiltered)" ] || die "a render host runs where user namespaces are refused"
  checked "user namespaces are refused here ($ns_why): the scrape of $page answered the fence's reason, no page was fetched and no render host runs"
  passed
else
  page=$(net_field "v['scrapePage']")
  script_says "scrape: $page → title \"Quelvo local page\"" 600 \
    || die "the main script's scrape of $page did not answer the page's title: $(grep scrape: "$main_log")"
  wait_record "r.get('kind') == 'scrape-page' and r.get('address') == '$QUELVO_SCRAPE_ADDRESS'" \
    || die "the network's page at $QUELVO_SCRAPE_ADDRESS saw no fetch"
  checked "the main script scraped $page: the render host loaded it and answered its title"
  # The crawl budget: the relay asked the limiter first, which counted the
  # fetch in the host's data folder.
  /usr/bin/python3 - "$host_data/crawl-rate-limit.json" "$QUELVO_SCRAPE_ADDRESS" <<'PY' || die "the crawl budget did not count the scrape: $(cat "$host_data/crawl-rate-limit.json" 2>&1)"
import json, sys
b = json.load(open(sys.argv[1]))["buckets"][sys.argv[2]]
sys.exit(0 if b["count"] >= 1 else 1)
PY
  script_says "scrape: crawl budget for $QUELVO_SCRAPE_ADDRESS: " || die "the main script did not read its crawl budget"
  checked "the crawl limiter counted it: $(grep -o "crawl budget for .*" "$main_log" | head -1)"
  # The same page on this machine's loopback and in a private range stays
  # out of the fence's reach.
  for _ in $(seq 1 3); do script_says "all steps done" 1200 && break; done
  if [ "$own_namespaces" = 1 ]; then
    out_of_reach=$(grep -c "out of reach, as it must be" "$main_log")
    [ "$out_of_reach" = 3 ] || die "the fence reached what it must not: $(grep 'scrape: http' "$main_log")"
    [ "$(record_count "r.get('kind') == 'scrape-page' and r.get('address') == '$QUELVO_PRIVATE_ADDRESS'")" = 0 ] \
      || die "the page in the private range was fetched through the fence"
    checked "the page on loopback (the fence's and the host's) and at $QUELVO_PRIVATE_ADDRESS stayed out of reach"
  else
    # Loopback and the private ranges are kept out by the fence's own network namespace.
    checked "not checked that loopback and $QUELVO_PRIVATE_ADDRESS stay out of reach: the fence has no network namespace on this machine ($ns_why)"
  fi
  renders=$(fenced_hosts quelvo-render-host unfiltered)
  [ -n "$renders" ] || die "no render host runs under the application"
  grep -q " no" <<<"$renders" && die "a render host runs outside the fence: $renders"
  if [ "$own_namespaces" = 1 ]; then render_layers="own pid and network namespaces, no new privileges"
  else render_layers="no new privileges; no namespace layer on this machine"; fi
  checked "the render host runs fenced: $render_layers ($(echo $renders))"
  passed
fi

# ---------------------------------------------------------------- 6
begin 6 "the holder stores a unit the gateway asks for, and answers its challenge"
cid=$(record_field "r.get('kind') == 'challenge'" "r['cid']")
digest=$(record_field "r.get('kind') == 'challenge'" "r['digest']")
script_says "store proof: " 600 || die "the main script's store proof did not come: $(grep store "$main_log")"
grep -q "main script: store: policy applied (gateways refused: 0)" "$main_log" || die "the holder did not take the network's policy: $(grep store "$main_log")"
grep -q "main script: store: unit $cid stored, replica event sent" "$main_log" || die "the holder did not store the unit: $(grep store "$main_log")"
wait_record "r.get('kind') == 'unit-download'" || die "the holder did not download the unit from the gateway"
checked "the policy allowed the gateway; the holder downloaded $cid from it and answered stored, its replica event in the answer"
grep -q "main script: store proof: $cid digest $digest" "$main_log" || die "the holder's proof is not digest $digest: $(grep 'store proof' "$main_log")"
checked "the verify challenge got the expected digest $digest"
passed

# ---------------------------------------------------------------- 7
begin 7 "the task: a draft with a screenshot, read by the text recogniser, submitted signed"
# The screenshot, words the recogniser should read on a colour the thumbnail
# is told by.
mkdir -p "$work/files"
convert -size 480x160 xc:'#a0d0f0' -fill black -pointsize 56 -annotate +24+100 'QUELVO PROOF 4821' "$work/files/proof.png"
proof_sha=$(sha256sum "$work/files/proof.png" | cut -d' ' -f1)
# A screenshot task the jobs server holds from the start, taken already, so
# that the node's first read of the jobs list has it (the list is read again
# only minutes later, and the Tasks tab stays off until it is enabled).
# A window narrow enough for the tasks list's own page (a wide one keeps
# the list for the compute page's column); its tab opens it.
xdotool windowsize "$(xdotool search --name "^Quelvo Desktop 2.0$" | head -1)" 1000 760
# The page lays itself out again first.
sleep 2
press compute-narrow "Tasks" last || die "the Tasks tab could not be pressed"
wait_text "$work/app.out" "local: main window at quelvo-app://localhost/tasks" || die "the Tasks tab did not open /tasks"
screen_shows tasks "In progress" "Instagram" || die "the tasks list does not show the offered task"
press tasks "Instagram" last || die "the task's row could not be pressed"
wait_text "$work/app.out" "local: main window at quelvo-app://localhost/tasks/$task_id" || die "the task's page did not open"
# The first task page asks to read what tasks send once.
screen_shows notice "Before you start" || die "the first task page did not show its notice"
press_button notice || die "Got it could not be pressed"
# The notice covers the post's pill until its fade ends.
screen_lacks notice-closed "Before you start" || die "the first task page's notice did not close"
checked "the list showed the task at its first read; its page opened at /tasks/$task_id"
for _ in 1 2 3; do
  press_button task pill || die "the post's Open could not be pressed"
  wait_text "$work/opened.txt" "$task_post" 50 && break
done
grep -qF -- "$task_post" "$work/opened.txt" 2>/dev/null || die "Open did not hand the post to the browser"
press task-open "choose a screenshot" || die "the screenshot's chooser could not be pressed"
choose_file "$work/files/proof.png" || die "the file chooser did not take the screenshot"
colour_shows task-added '#a0d0f0' || die "no thumbnail of the chosen screenshot shows"
draft=$(find "$XDG_DATA_HOME/com.quelvo.app/tasks-drafts" -mindepth 2 -maxdepth 2 -name "$task_id" 2>/dev/null | head -1)
[ -n "$draft" ] || die "no draft folder for the task"
grep -q "\"$proof_sha\"" "$draft/draft.json" 2>/dev/null || die "the draft does not list the screenshot: $(cat "$draft/draft.json" 2>/dev/null)"
cmp -s "$draft/$proof_sha" "$work/files/proof.png" || die "the draft does not hold the screenshot's bytes"
wait_text "$draft/$proof_sha.text.json" '"text"' || die "the text recogniser's reading never reached the draft"
grep -qi "proof" "$draft/$proof_sha.text.json" || die "the draft's reading is not the screenshot's words: $(cat "$draft/$proof_sha.text.json")"
checked "the draft holds the screenshot ($proof_sha) and the recogniser's reading: $(/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])).get("text")))' "$draft/$proof_sha.text.json")"
press_button task-submit || die "Submit could not be pressed"
screen_shows send-dialog "Accuracy matters" || die "Submit did not ask to confirm"
press_button send-dialog || die "the dialog's Submit could not be pressed"
wait_record "r.get('kind') == 'submission' and r.get('assignmentId') == '$task_id'" || die "no submission reached the jobs server"
/usr/bin/python3 - "$work/net/records.jsonl" "$task_id" "$proof_sha" <<'PY' || die "the submission is not the draft, signed"
import json, sys
subs = [r for r in map(json.loads, filter(str.strip, open(sys.argv[1]))) if r.get("kind") == "submission"]
assert len(subs) == 1, subs
s = subs[0]
assert s["signatureValid"] is True, s
lines = s["manifest"].splitlines()
fields = dict(l.split("=", 1) for l in lines[1:] if "=" in l)
assert fields.get("nonce") == "n-local" and fields.get("outcome") == "captured", fields
assert [l[5:] for l in lines if l.startswith("file=")] == [sys.argv[3]], lines
texts = s.get("texts") or []
assert any(t.get("sha256") == sys.argv[3] and "proof" in t.get("text", "").lower() for t in texts), texts
PY
checked "the jobs server verified the submission's signature; its manifest names the screenshot, its texts the reading"
# Back to the wide window of steps 1 and 2: the tasks list gives way to the compute page.
seen=$(grep -c "local: main window at quelvo-app://localhost/compute$" "$work/app.out")
xdotool windowsize "$(xdotool search --name "^Quelvo Desktop 2.0$" | head -1)" 1280 800
for _ in $(seq 1 100); do
  [ "$(grep -c "local: main window at quelvo-app://localhost/compute$" "$work/app.out")" -gt "$seen" ] && break
  sleep 0.1
done
[ "$(grep -c "local: main window at quelvo-app://localhost/compute$" "$work/app.out")" -gt "$seen" ] \
  || die "the wide window did not give the tasks list back to /compute"
passed

# ---------------------------------------------------------------- 8
begin 8 "remote stop: the hosts stop; the deploy sent again answered installed; a clean exit; the second start"
# Well past the first answers of the page's state polls, the page still shows the node running.
while [ $(($(date +%s) - started_at)) -lt 45 ]; do sleep 1; done
screen_shows still-running "Stop node" || die "the compute page no longer shows the running node 45 s after Start"
checked "the compute page still shows Stop node $(($(date +%s) - started_at)) s after Start"
control /remote-stop "{\"scriptId\":\"$node_id\"}" >/dev/null || die "the network refused the remote stop"
wait_text "$work/app.out" "lifecycle: SCRIPT_STOP uuid=$main_id" || die "the node did not take the remote stop"
for _ in $(seq 1 100); do [ "$(fenced_hosts)" = "$idle_host" ] && break; sleep 0.1; done
hosts=$(fenced_hosts)
[ "$hosts" = "$idle_host" ] || die "bundle hosts still run after the remote stop: $hosts (idle: $idle_host)"
checked "SCRIPT_STOP on the channel stopped the main script: only the idle host is left ($idle_host)"
grep -q "note_remote_stop: '$node_id' — remote_stop_pending set" "$work/app.out" || die "the remote stop of the main bundle was not recorded"
screen_shows stopped "Start node" || die "the compute page does not show the stopped node after the remote stop"
checked "the remote stop is recorded (remote_stop_pending); the compute page shows Start node"
# The deploy sent again (its answer lost, as after a kill) is the installed
# row's: answered BUNDLE_INSTALLED again, never refused as a replay.
installed_before=$(record_count "r.get('kind') == 'installed'")
control /replay-last-deploy '{}' >/dev/null || die "the network could not replay the last deploy"
for _ in $(seq 1 600); do [ "$(record_count "r.get('kind') == 'installed'")" -gt "$installed_before" ] && break; sleep 0.1; done
[ "$(record_count "r.get('kind') == 'installed' and r['frame'].get('envelope_nonce') == '$main_nonce'")" -gt 1 ] &&
  [ "$(record_count "r.get('kind') == 'install-failed' and r['frame'].get('envelope_nonce') == '$main_nonce'")" -eq 0 ] \
  || die "the deploy sent again was not answered as installed"
checked "the deploy sent again (nonce $main_nonce) was answered BUNDLE_INSTALLED, not refused as a replay"
# A panel's tray host comes onto the session bus; the icon registers with it
# and the person quits through its menu.
tray_host="/usr/bin/python3 $here/../testing/session_bus/tray_host.py"
/usr/bin/python3 -m dbusmock --session --template "$here/../testing/session_bus/status_notifier_watcher.py" \
  >"$work/watcher.out" 2>&1 &
watcher=$!
for _ in $(seq 1 300); do
  grep -q true <<<"$(gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner \
    org.kde.StatusNotifierWatcher 2>/dev/null)" && break
  sleep 0.1
done

item=
for _ in $(seq 1 100); do item=$($tray_host items 2>/dev/null | head -1); [ -n "$item" ] && break; sleep 0.1; done
[ -n "$item" ] || die "the application's icon did not register with the watcher"
children=$(own_children)
$tray_host click Quit "$item" || die "the tray's Quit could not be clicked"
for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && die "the application did not exit after Quit"
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || die "the application exited $code after Quit"
bin=$(cd "$(dirname "$app")" && pwd)
for _ in $(seq 1 50); do [ -z "$(still_running "$children")" ] && break; sleep 0.1; done
[ -z "$(still_running "$children")" ] || die "a child outlived the application: $(still_running "$children")"
checked "Quit in the tray's menu ended the application with 0, no child left"
# The second start: signed in and the person's Start stands, but the remote
# stop of the main bundle keeps the node down until the person presses Start.
"$app" --network="$work/network.json" --static-router-port=0 --report-address >"$work/third.out" 2>"$work/third.err" &
pid=$!
wait_text "$work/third.out" "boot resume: skipped — the node was stopped remotely" || die "the second start did not keep the remotely stopped node down"
checked "the second start kept the node down: the remote stop is pending until the person's Start"
wait_text "$work/third.out" "webview: start step: Ready!" || die "the second start's page did not get ready"
xdotool windowsize "$(xdotool search --name "^Quelvo Desktop 2.0$" | head -1)" 1280 800
screen_shows again "Start node" || die "the second start's compute page does not offer Start node"
press again-start "Start node" || die "Start node on the second start could not be pressed"
wait_text "$work/third.out" "compute_user_start: '$node_id' started" || die "Start on the second start did not start the main script"
screen_shows again-running "Stop node" || die "the second start's compute page does not show the running node"
checked "Start node on the second start ran the main script again; the page shows Stop node"
passed

# ---------------------------------------------------------------- 9
begin 9 "the end of the desktop session: SIGTERM runs the exit steps"
notices=$(record_count "r.get('kind') == 'stop-notice'")
releases=$(record_count "r.get('kind') == 'release'")
children=$(own_children)
kill -TERM "$pid"
for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && die "the application did not exit after SIGTERM"
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || die "the application exited $code after SIGTERM"
grep -qF "exit: SIGTERM received; running the exit steps" "$work/third.out" || die "no line for the signal"
grep -qF "exit: store holder asked to cancel any transfer in flight" "$work/third.out" || die "SIGTERM skipped the exit steps"
[ "$(record_count "r.get('kind') == 'stop-notice'")" -gt "$notices" ] || die "no stop notice reached the broker after SIGTERM"
wait_record "r.get('kind') == 'stop-notice' and r['body'].get('reason') == 'app_close'" || die "the stop notice does not say app_close"
[ "$(record_count "r.get('kind') == 'release'")" -gt "$releases" ] || die "the runtime lease was not released after SIGTERM"
for _ in $(seq 1 50); do [ -z "$(still_running "$children")" ] && break; sleep 0.1; done
[ -z "$(still_running "$children")" ] || die "a child outlived the application after SIGTERM: $(still_running "$children")"
checked "SIGTERM: the stop notice (app_close) and the lease release reached the network, exit 0, no child left"
passed

echo "all steps passed; their times:"
printf '  %s\n' "${times[@]}"
