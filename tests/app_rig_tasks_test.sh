#!/usr/bin/env bash
# The tasks pages in the real shell: a device paired through the browser and
# a second launch, with the tasks consent given before, opens the Tasks tab,
# takes the jobs-server stand-in's offer, opens its post, adds a screenshot
# through the window's file chooser (its location entry) and submits it; the stand-in (over TLS, its
# certificate and host name on the rig's command line) checks the signature.
# Driven as a person would, by the mouse and keys on the X display; what is
# on screen is read by Tesseract, which also tells where the words to press are.
#   app_rig_tasks_test.sh <quelvo-app-rig> <quelvo_shell_xtool> <port> <quelvo_jobs_stand_in>
#                         <quelvo_stage_fixture_bundle>
set -uo pipefail
rig=$1
xtool=$2
port=$3
jobs=$4
stage=$5
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/app_test_lib.sh"
helpers=()
trap 'trap_keep; [ -n "$pid" ] && kill "$pid" 2>/dev/null; for h in "${helpers[@]}"; do kill "$h" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
stop() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=; }
store="$XDG_DATA_HOME/com.quelvo.app/store.json"
shots=${QUELVO_RIG_SHOTS:-$work/shots}
trap_keep() { [ -n "${QUELVO_RIG_SHOTS:-}" ] && cp "$work"/*.out "$work"/*.err "$work"/*.txt "$work"/jobs/*.jsonl "$shots"/ 2>/dev/null; }
mkdir -p "$shots"

wait_text() {
  local file=$1 text=$2
  for _ in $(seq 1 450); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.1
  done
  return 1
}
source "$here/rig_screen_lib.sh"
page_errors() {
  grep -hE "Unhandled|Uncaught|TypeError|ReferenceError|SyntaxError|^[0-9T:.-]+ error webview:" "$work/app.out" "$work/app.err" 2>/dev/null
}

mkdir -p "$work/jobs" "$work/files"
recording_browser

# The account services (pairing and sign-in) on the rig's loopback origin.
node "$here/../web-ui/tests/rig/computeStandIns.mjs" "$port" "$work/hits.jsonl" >"$work/standins.out" 2>&1 &
helpers+=($!)
pid=${helpers[-1]}
wait_text "$work/standins.out" "stand-ins listening" || fail "the stand-ins did not start"
pid=

# The jobs server: one screenshot task on offer, active once taken, gone once sent.
# It accepts the bearer the sign-in stand-in hands out.
bearer=$(node -e "console.log('eyJhbGciOiJub25lIn0.' + Buffer.from(JSON.stringify({ worker_id: 'w-rig', sub: 'acct-rig' })).toString('base64url') + '.c2ln')")
id=3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b
due=$(date -u -d '+40 minutes' +%Y-%m-%dT%H:%M:%SZ)
by=$(date -u -d '+20 minutes' +%Y-%m-%dT%H:%M:%SZ)
task='{"assignment_id":"'$id'","task_id":"t-rig","type":"social_post_screenshot","platform":"instagram","post_url":"https://www.instagram.com/p/CxYz123/","confirm":{"kind":"profile","expected":"@alice_b"},"min_files":1,"max_files":3,"estimated_seconds":60,"points_dz":15'
progress='"progress":{"value":0,"pending":0,"limit":10,"remaining_seconds":7200}'
echo '{"enabled":true,"offers":['"$task"',"accept_by":"'$by'"}],"active":[],'"$progress"'}' >"$work/jobs/list.json"
echo "$task"',"state":"active","due_at":"'$due'","nonce":"n-rig"}' >"$work/jobs/accepted.json"
echo '{"enabled":true,"offers":[],"active":['"$task"',"state":"active","due_at":"'$due'","nonce":"n-rig"}],'"$progress"'}' >"$work/jobs/after-accept.json"
echo '{"enabled":true,"offers":[],"active":[],'"$progress"'}' >"$work/jobs/after-submit.json"
"$jobs" "$work/jobs" jobs.quelvo.example "$bearer" >"$work/jobs.out" 2>"$work/jobs.err" &
helpers+=($!)
pid=${helpers[-1]}
wait_text "$work/jobs.out" "jobs stand-in at " || fail "the jobs stand-in did not start"
pid=
jobs_url=$(sed -n 's/^jobs stand-in at //p' "$work/jobs.out")

# The consent given before, for the account the sign-in brings; the guide and the notice seen.
mkdir -p "$(dirname "$store")"
echo '{"tasks.consent":{"acct-rig":{"state":"enabled","at":"2026-01-31T18:00:00Z","version":1}},"tasks.noticeSeen":true,"tasks.guideSeen":true}' >"$store"
# The screenshot to add.
convert -size 320x200 xc:'#2060c0' "$work/files/proof.png"

# The main node script, signed by a test key and staged before the first
# launch, so that the start screen lets go onto /compute.
key=$("$stage" "$XDG_DATA_HOME/com.quelvo.app/.staged" rig-1 rig.node "setInterval(() => {}, 1000);" '{"auto_start":false}') || fail "staging failed"

# Welcome, node setup, Pair device, and the code back through a second launch.
rig_args=(--report-address --verification-key="$key" --jobs-server="$jobs_url" --jobs-ca="$work/jobs/ca.pem" --loopback-host=jobs.quelvo.example)
"$rig" "${rig_args[@]}" >"$work/app.out" 2>"$work/app.err" &
pid=$!
wait_text "$work/app.out" "rig: main window at quelvo-app://localhost/welcome" || fail "the window did not reach /welcome"
sleep 1
keys Tab Return
wait_text "$work/app.out" "rig: main window at quelvo-app://localhost/onboarding/pair" || fail "node setup did not forward to pairing"
sleep 1
keys Tab Tab Return
wait_text "$work/opened.txt" "/desktop-pair" || fail "Pair device did not open the browser at /desktop-pair"
"$rig" --verification-key="$key" "quelvo://pair?code=ab12-cd34" >"$work/second.out" 2>&1
wait_text "$work/app.out" "rig: main window at quelvo-app://localhost/compute" || fail "the window did not reach /compute"

# The Tasks tab: the list with the stand-in's offer.
press compute "Tasks" last || fail "could not press \"Tasks\" on the compute screen"
wait_text "$work/app.out" "rig: main window at quelvo-app://localhost/tasks" || fail "the Tasks tab did not open /tasks"
wait_text "$work/jobs/requests.jsonl" '"target":"/v1/tasks' || fail "no task list was fetched from the stand-in"
screen_shows tasks "Available" "Instagram" || fail "the tasks list does not show the offer"
press tasks "Take" last || fail "could not press \"Take\" on the tasks screen"
if screen_shows take-dialog "Take this task?"; then
  press_button take-dialog || fail "could not press the primary button on the take-dialog screen"
else
  fail "no take dialog"
fi
wait_text "$work/jobs/requests.jsonl" '"target":"/v1/tasks/'$id'/accept"' || fail "Take task did not post the acceptance"
wait_text "$work/app.out" "rig: main window at quelvo-app://localhost/tasks/$id" || fail "the taken task's page did not open"

# Once the page has the task as taken (it offers to leave it), its Open
# pill, right of the post's address, opens the post in the person's browser.
screen_shows task "Leave task" || fail "the task page does not offer to leave the task"
press_button task pill || fail "could not press the post's Open pill on the task screen"
wait_text "$work/opened.txt" "https://www.instagram.com/p/CxYz123/" || fail "Open did not hand the post to the browser"
# The window's file chooser: its location entry takes the path.
press task-open "choose a screenshot" || fail "could not press \"choose a screenshot\" on the task-open screen"
choose_file "$work/files/proof.png" || fail "no file chooser opened"
# The thumbnail: the screenshot's own colour, read back through the draft.
colour_shows task-added '#2060c0' || fail "no thumbnail of the chosen screenshot shows"

press_button task-submit || fail "could not press the primary button on the task-submit screen"
if screen_shows send-dialog "Submit this post?"; then
  press_button send-dialog || fail "could not press the primary button on the send-dialog screen"
else
  fail "no send dialog"
fi
wait_text "$work/jobs/submissions.jsonl" "\"assignment_id\":\"$id\"" || fail "no submission reached the stand-in"
digest() { sha256sum "$1" | cut -d' ' -f1; }
/usr/bin/python3 - "$work/jobs/submissions.jsonl" "$(digest "$work/files/proof.png")" <<'PY' || fail "the submission is not what the page should send"
import json, sys
subs = [json.loads(l) for l in open(sys.argv[1])]
assert len(subs) == 1, subs
s = subs[0]
assert s["signature_valid"], s
m = dict(l.split("=", 1) for l in s["manifest"].splitlines()[1:] if "=" in l)
files = [l[5:] for l in s["manifest"].splitlines() if l.startswith("file=")]
assert m["nonce"] == "n-rig" and m["outcome"] == "captured", m
assert files == sys.argv[2:3], (files, sys.argv[2:3])
PY
screen_shows submitted "Task submitted." || fail "the page does not say the task was submitted"
out=$(page_errors); [ -z "$out" ] || fail "page errors: $out"
stop

if [ "$failures" -ne 0 ]; then
  for f in app second standins jobs; do echo "--- $f"; grep -v "^\s*$" "$work/$f.out" 2>/dev/null | tail -25; done
  tail -15 "$work/app.err" "$work/jobs.err" 2>/dev/null
  cat "$work/jobs/requests.jsonl" 2>/dev/null | cut -c1-300
  exit 1
fi
echo "all checks passed"
