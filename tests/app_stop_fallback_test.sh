#!/usr/bin/env bash
# Start and Stop in the running application when the only runnable bundle
# is not a node-manager: Start falls back to it, the running state counts
# its host, and Stop ends that host (the running state then says so).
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
# Hands the page its next command; its answer (ok=.. value=..) in $answer.
answer=
step() {
  n=$((n + 1)); answer=
  printf '%s' "$1" >"$work/scenario/.step" && mv "$work/scenario/.step" "$work/scenario/step-$n.json"
  wait_for "$out" "fixture: steps $n " || { fail "step $n not answered"; return; }
  answer=$(grep -F -m1 "fixture: steps $n " "$out" | sed 's/^.* ok=/ok=/')
}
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

step '{"cmd":"compute_user_is_running"}'
[ "$answer" = "ok=true value=false" ] || fail "running before the Start: $answer"
step '{"cmd":"compute_user_start"}'
[ "$answer" = "ok=true value=null" ] || fail "the Start failed: $answer"
wait_for "$out" "compute_user_start: 'worker.node' started" || fail "Start did not start the bundle"
step '{"cmd":"compute_user_is_running"}'
[ "$answer" = "ok=true value=true" ] || fail "the running state does not count the host Start started: $answer"
step '{"cmd":"compute_user_stop"}'
[ "$answer" = "ok=true value=null" ] || fail "the Stop failed: $answer"
wait_for "$out" "compute_user_stop: stopped 1 bundle(s) (pool_mode=false)" || fail "Stop did not stop the bundle"
wait_for "$out" "bundle host for worker.node ended" || fail "the host of worker.node did not end"
step '{"cmd":"compute_user_is_running"}'
[ "$answer" = "ok=true value=false" ] || fail "running after the Stop: $answer"
pgrep -f -- "--bundle $(readlink -f "$data")/bundles/scripts/worker.node" >/dev/null && fail "its host still runs"

touch "$work/done"
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || fail "the program exited $code"
if [ "$failures" -ne 0 ]; then
  echo "--- stdout"; cat "$out"
  exit 1
fi
echo "app stop fallback: all checks passed"
