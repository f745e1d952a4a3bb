#!/usr/bin/env bash
# The host launcher in the running application, through the fixture program
# and the fixture page: a bundle signed by a throwaway signer whose key the
# program is given starts in a confined host, is listed and stopped; a
# stand-in host that exits 1 at once brings compute_host_failed to the page;
# after the exit no host is left.
#   app_launcher_test.sh <quelvo-app-fixture> <quelvo_sign_fixture_bundle> <quelvo_stand_in_host>
set -uo pipefail
app=$1
sign=$2
stand_in=$3
source "$(dirname "${BASH_SOURCE[0]}")/app_test_lib.sh"
out=$work/stdout

# A copy of its own, so the last check sees only this test's hosts.
mkdir -p "$work/bin"; cp "$stand_in" "$work/bin/stand-in-host"; stand_in=$work/bin/stand-in-host
key=$("$sign" "$work/bundle" fixture.bundle "setInterval(() => {}, 1000);") || { echo "FAIL: no bundle"; exit 1; }
export QUELVO_BUNDLE_HOST_EXE=$stand_in QUELVO_STAND_IN_MODE=read
# The first host reads its state channel; the second exits 1 at once.
mkdir -p "$XDG_STATE_HOME/com.quelvo.app/data/bundle-host/fixture.dies"
echo "exit:1" >"$XDG_STATE_HOME/com.quelvo.app/data/bundle-host/fixture.dies/mode"
"$app" --verification-key="$key" --scenario="launcher:$work/bundle/content/index.js" --exit-when-ready=0 \
  >"$out" 2>"$work/stderr" &
pid=$!
expect() { wait_for "$out" "$1" || fail "no line: $1"; }
expect 'fixture: launcher start ok=true value={"state":"Started","scriptId":"fixture.one"}'
expect 'fixture: launcher list ok=true count=1 ids=fixture.one'
expect 'fixture: launcher stop ok=true value={"state":"Stopped","scriptId":"fixture.one"}'
expect 'fixture: launcher second start ok=true value={"state":"Started","scriptId":"fixture.dies"}'
expect 'fixture: launcher host failed {"code":1,"component":"bundle_host","exit":"exit code 1","kind":"early_exit"}'
expect 'fixture: launcher list after ok=true value={"running":[],"count":0}'
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || fail "the program exited $code"
# No host outlives the application.
pgrep -f "$stand_in" >/dev/null && fail "a stand-in host is still running"
[ "$failures" = 0 ] && echo "app launcher: all checks passed"
exit "$failures"
