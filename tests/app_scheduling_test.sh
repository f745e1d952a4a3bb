#!/usr/bin/env bash
# Bundle scheduling in the running application, through the fixture program
# and the fixture page: a signed node-script bundle copied into .staged while
# the page listens is installed by the drain (bundle-installed reaches the
# page), started by the autostart sweep in a confined quelvo-bundle-host,
# listed, and uninstalled by asset_uninstall, which stops its host first and
# removes its folder and row.
#   app_scheduling_test.sh <quelvo-app-fixture> <quelvo-bundle-host> <quelvo_stage_fixture_bundle>
set -uo pipefail
app=$1
host=$2
stage=$3
source "$(dirname "${BASH_SOURCE[0]}")/app_test_lib.sh"
out=$work/stdout
data=$XDG_DATA_HOME/com.quelvo.app

export QUELVO_BUNDLE_HOST_EXE=$host
# The key only: the bundle itself is staged once the page listens.
key=$("$stage" "$work/keyonly" probe probe "1") || { echo "FAIL: no key"; exit 1; }
"$app" --verification-key="$key" --scenario=sched --exit-when-ready=0 >"$out" 2>"$work/stderr" &
pid=$!
expect() { wait_for "$out" "$1" || fail "no line: $1"; }
expect "asset-sync initialised (staged=$data/.staged, ws_staged=$data/.staged-ws, bundles=$data/bundles)"
expect 'fixture: sched listening'
"$stage" "$data/.staged" sched-1 sched.node "setInterval(() => console.log('tick'), 1000);" '{"auto_start":true}' \
  >/dev/null || fail "staging failed"
expect 'fixture: sched event bundle-installed {"bundle_id":"sched.node","kind":"NodeScript","version":"1.0.0"}'
# The boot's own pass and the drain loop run side by side: either installs it.
grep -qE "(boot install: drained|asset-sync drain:) 1 pending( bundle\(s\))? \(1 ok, 0 err\)" "$out" ||
  fail "no drain summary"
expect "autostart: started 'sched.node' from $data/bundles/scripts/sched.node/content/index.js"
expect 'fixture: sched listed ids=sched.node'
expect 'fixture: sched running ids=sched.node'
expect 'fixture: sched uninstall ok=true value=true'
expect 'bundle host for sched.node ended: killed by signal 9'
expect 'fixture: sched listed after ok=true value=[]'
expect 'fixture: sched running after ids='
expect 'fixture: sched uninstall again ok=true value=false'
expect 'fixture: sched ws state ok=true value={"kind":"stopped"}'
expect 'fixture: sched sideload ok=false value=asset_dev_sideload is disabled in release builds'
expect 'fixture: sched cron ok=true value=[]'
expect 'fixture: sched done'
[ -e "$data/bundles/scripts/sched.node" ] && fail "the bundle's folder is still there"
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || fail "the program exited $code"
[ "$failures" = 0 ] && echo "app scheduling: all checks passed"
exit "$failures"
