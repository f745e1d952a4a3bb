#!/usr/bin/env bash
# Sign-in and sessions through the real program: the fixture page calls the
# identity commands through the bridge and reports answers and events in the
# log; a second run shows what survives a restart.
#   app_identity_test.sh <quelvo-app-fixture> <quelvo_auth_manager_standin>
set -uo pipefail
app=$1
standin=$2
work=$(mktemp -d)
auth_pid=
trap 'kill "$auth_pid" 2>/dev/null; wait "$auth_pid" 2>/dev/null; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config ProgramData=$work/pd
data=$XDG_DATA_HOME/com.quelvo.app
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkfifo "$work/auth.in"
"$standin" <"$work/auth.in" >"$work/auth.out" 2>&1 &
auth_pid=$!
exec 4>"$work/auth.in"
for _ in $(seq 1 100); do grep -q '^listening ' "$work/auth.out" && break; sleep 0.1; done
base=$(sed -n 's/^listening //p' "$work/auth.out")
[ -n "$base" ] || { echo "FAIL: the auth stand-in did not start"; cat "$work/auth.out"; exit 1; }
export PUBLIC_AUTH_SSO_URL="$base/"

# One run to its end (the page exits once ready); 60 s at most.
run() {
  local scenario=$1 out=$2
  timeout 60 "$app" --scenario="$scenario" --exit-when-ready >"$out" 2>"$out.err"
  local rc=$?
  [ "$rc" = 0 ] || fail "the $scenario run ended with $rc"
  grep -qF "fixture: ready" "$out" || fail "the $scenario run did not get ready"
}
has() { grep -qF -- "$2" "$1" || fail "no line in $(basename "$1"): $2"; }
identity_of() { sed -n 's/.*fixture: device_get_identity ok=true value=//p' "$1" | head -1; }

run identity-first "$work/first.out"
has "$work/first.out" 'fixture: bundle_session_set ok=true value=null'
# The page sees the blob with the holder's fields laid over it, keys sorted.
# (The device snapshot, when it is in by then, sits between: "device" sorts first.)
has "$work/first.out" 'fixture: event bundle_session_updated "{\"accessToken\":\"t-int\",'
has "$work/first.out" '\"storePort\":'
has "$work/first.out" '\"workerId\":\"w-int\"}"'
has "$work/first.out" 'fixture: bundle_session_has ok=true value=true'
has "$work/first.out" 'fixture: replay_log_len ok=true value=0'
has "$work/first.out" 'fixture: auth_refresh_set_tokens ok=true value=null'
has "$work/first.out" 'fixture: event auth_token_refreshed {"accessToken":"a-int","refreshToken":"r-int-new","expiresAt":'
has "$work/first.out" ',"persisted":true}'
first_id=$(identity_of "$work/first.out")
case "$first_id" in '{"deviceId":"'*'","pubkeyB64":"'*) ;; *) fail "device_get_identity answered: $first_id" ;; esac

[ "$(stat -c %a "$data/bundle_session.json")" = 600 ] || fail "bundle_session.json is not 0600"
[ "$(cat "$data/bundle_session.json")" = '{"workerId":"w-int","accessToken":"t-int"}' ] || fail "bundle_session.json holds $(cat "$data/bundle_session.json")"
grep -qF '"compute.refreshToken":"r-int-new"' "$data/store.json" || fail "store.json lacks the new refresh token: $(cat "$data/store.json")"
grep -qF '"compute.accessToken":"a-int"' "$data/store.json" || fail "store.json lacks the new access token"
[ "$(secret-tool lookup service com.quelvo.app account compute.refreshToken)" = r-int-new ] || fail "the keyring does not hold the new refresh token"
posts=$(grep -c '^request POST /labeler/token ' "$work/auth.out")
[ "$posts" = 1 ] || fail "the auth manager got $posts refresh requests"
grep -qF 'request POST /labeler/token authorization=absent body={"grantType":"refresh_token","clientId":"quelvo-mobile","refreshToken":"r-int"}' "$work/auth.out" || fail "the refresh request: $(cat "$work/auth.out")"

run identity-second "$work/second.out"
has "$work/second.out" 'fixture: bundle_session_has ok=true value=true'
has "$work/second.out" 'fixture: replay_log_len ok=true value=0'
has "$work/second.out" 'bundle_session: rehydrated from '
[ "$(identity_of "$work/second.out")" = "$first_id" ] || fail "the device identity changed across the restart"
[ "$(stat -c %a "$data/bundle_session.json")" = 600 ] || fail "bundle_session.json is not 0600 after the restart"

for entry in compute.refreshToken device.id device.signingSeed; do
  secret-tool clear service com.quelvo.app account "$entry" 2>/dev/null
done
if [ "$failures" -ne 0 ]; then
  for f in first second; do echo "--- $f"; cat "$work/$f.out" 2>/dev/null; tail -5 "$work/$f.out.err" 2>/dev/null; done
  echo "--- auth"; cat "$work/auth.out"
  exit 1
fi
echo "all checks passed"
