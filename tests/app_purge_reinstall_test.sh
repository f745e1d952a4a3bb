#!/usr/bin/env bash
# An account purge in the running application, then a bundle installed after
# it: the install lands in the runtime database the purge left in place of
# the old one, so after a restart the bundle is still listed, and the sweep
# starts it.
#   app_purge_reinstall_test.sh <quelvo-app-fixture> <quelvo-bundle-host> <quelvo_stage_fixture_bundle>
set -uo pipefail
app=$1
host=$2
stage=$3
source "$(dirname "${BASH_SOURCE[0]}")/app_test_lib.sh"
data=$XDG_DATA_HOME/com.quelvo.app
export QUELVO_BUNDLE_HOST_EXE=$(readlink -f "$host")
key=$("$stage" "$work/keyonly" probe probe "1") || { echo "FAIL: no key"; exit 1; }
n=0
out=
start() {
  out=$work/$1.out n=0
  rm -rf "$work/scenario" "$work/done"
  mkdir -p "$work/scenario"
  "$app" --verification-key="$key" --scenario=steps --scenario-dir="$work/scenario" --exit-when="$work/done" \
    >"$out" 2>&1 &
  pid=$!
  wait_for "$out" "fixture: steps ready" || fail "$1: the program did not get ready"
  wait_for "$out" "asset-sync initialised" || fail "$1: no delivery state"
}
finish() {
  touch "$work/done"
  wait "$pid"; code=$?; pid=
  [ "$code" = 0 ] || fail "$1: the program exited $code"
}

start first
page_step '{"cmd":"account_purge_local"}'
[ "$answer" = "ok=true value=null" ] || fail "the purge failed: $answer"
"$stage" "$data/.staged" kept-1 kept.node "setInterval(() => {}, 1000);" '{"auto_start":true}' >/dev/null ||
  fail "staging failed"
wait_for "$out" "autostart: started 'kept.node'" || fail "the bundle installed after the purge was not started"
page_step '{"cmd":"asset_list_installed"}'
case $answer in *'"kept.node"'*) ;; *) fail "not listed after the purge: $answer" ;; esac
finish first

start second
page_step '{"cmd":"asset_list_installed"}'
case $answer in *'"kept.node"'*) ;; *) fail "not listed after the restart: $answer" ;; esac
# The boot starts nothing it did not install; the page's sweep starts what the store lists.
page_step '{"cmd":"asset_autostart_node_scripts"}'
[ "$answer" = 'ok=true value=["kept.node"]' ] || fail "the sweep after the restart started: $answer"
wait_for "$out" "autostart: started 'kept.node'" || fail "the bundle was not started after the restart"
finish second

if [ "$failures" -ne 0 ]; then
  for f in "$work"/first.out "$work"/second.out; do echo "--- $f"; cat "$f"; done
  exit 1
fi
echo "app purge and reinstall: all checks passed"
