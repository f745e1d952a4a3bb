#!/usr/bin/env bash
# The settings page's writes and the draft add on a full disk, through the
# running fixture program with all its folders on a small file system of the
# test's own: each answers at once that the disk is full, logs a line, and
# leaves nothing half-written (the settings keep what their file holds, the
# draft holds no part of the screenshot); once room is back the same writes
# work.
#   app_disk_full_words_test.sh <quelvo-app-fixture>
set -uo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
source "$here/small_disk_lib.sh"
small_disk_enter 96M "$@"
app=$1
source "$here/app_test_lib.sh"
small_disk_mount
out=$work/stdout
assignment=6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b
n=0
# Hands the page its next command and checks the start of its answer.
step() {
  n=$((n + 1))
  printf '%s' "$1" >"$work/scenario/.step" && mv "$work/scenario/.step" "$work/scenario/step-$n.json"
  wait_for "$out" "fixture: steps $n took " || { fail "step $n not answered"; return; }
  grep -qF -- "fixture: steps $n $2" "$out" || fail "step $n: $(grep -F "fixture: steps $n " "$out" | head -1)"
  took=$(grep -F "fixture: steps $n took " "$out" | sed 's/.* took \([0-9]*\) ms.*/\1/')
}
# A PNG of the given size (the draft reads the type from its first bytes).
png() { { printf '\x89PNG\r\n\x1a\n'; head -c "$(($2 - 8))" /dev/urandom; } >"$work/scenario/$1"; }

mkdir -p "$work/scenario"
png small.png 200000
png large.png 3500000  # past what the raw channel keeps in memory
"$app" --scenario=steps --scenario-dir="$work/scenario" --exit-when="$work/done" --user-bearer=person-1 >"$out" 2>"$work/stderr" &
pid=$!
wait_for "$out" "fixture: steps ready" || fail "the program did not get ready"
store="$XDG_DATA_HOME/com.quelvo.app/store.json"
step '{"cmd":"plugin:store|set","args":{"rid":1,"key":"network.linkMetered","value":"auto"}}' 'plugin:store|set ok=true'
# A paired session, saved as a pairing saves it: in one save.
session_keys='"compute.accessToken","compute.refreshToken","compute.userKey","compute.deviceId"'
step '{"cmd":"plugin:store|set_many","args":{"rid":1,"entries":[["compute.accessToken","a-1"],["compute.refreshToken","r-1"],["compute.userKey","k-1"],["compute.deviceId","d-1"]]}}' \
     'plugin:store|set_many ok=true'
before=$(cat "$store")

small_disk_fill || fail "the small disk did not fill"
figures=""
# The settings page's writes: paid data, a task cue, start at login.
step '{"cmd":"plugin:store|set","args":{"rid":1,"key":"network.linkMetered","value":"metered"}}' \
     'plugin:store|set ok=false value=The disk is full: the setting was not saved.'
figures="$figures settings=${took}ms"
step '{"cmd":"plugin:store|get","args":{"rid":1,"key":"network.linkMetered"}}' 'plugin:store|get ok=true value=["auto",true]'
step '{"cmd":"plugin:store|set","args":{"rid":1,"key":"tasks.sound","value":true}}' \
     'plugin:store|set ok=false value=The disk is full: the setting was not saved.'
# A new pairing over it and a log-out (its keys removed in one save): neither
# leaves a part of itself.
step '{"cmd":"plugin:store|set_many","args":{"rid":1,"entries":[["compute.accessToken","a-2"],["compute.refreshToken","r-2"],["compute.userKey","k-2"],["compute.deviceId","d-2"]]}}' \
     'plugin:store|set_many ok=false value=The disk is full: the setting was not saved.'
step '{"cmd":"plugin:store|set_many","args":{"rid":1,"entries":[],"delete":['"$session_keys"']}}' \
     'plugin:store|set_many ok=false value=The disk is full: the setting was not saved.'
step '{"cmd":"plugin:store|get","args":{"rid":1,"key":"compute.refreshToken"}}' 'plugin:store|get ok=true value=["r-1",true]'
[ "$(cat "$store")" = "$before" ] || fail "store.json changed on the full disk: $(cat "$store")"
grep -q '\.tmp$' <<<"$(ls "$(dirname "$store")")" && fail "a half-written store file was left: $(ls "$(dirname "$store")")"
step '{"cmd":"autostart_set","args":{"enabled":true}}' \
     'autostart_set ok=false value=autostart_set(true): The disk is full: start at login was not changed.'
figures="$figures autostart=${took}ms"
[ -e "$XDG_CONFIG_HOME/autostart/com.quelvo.app.desktop" ] && fail "an autostart entry was left on the full disk"

# The draft add through the raw channel, as the web interface sends a
# screenshot: one the channel keeps in memory, and one it would spool to disk.
disk_full='{"code":"DISK_FULL","message":"The disk is full. Free some space on it, then try again."}'
for shot in small.png large.png; do
  step "{\"cmd\":\"tasks_draft_add\",\"raw\":true,\"bodyFile\":\"$shot\",\"headers\":{\"x-assignment-id\":\"$assignment\"}}" \
       "tasks_draft_add ok=false value=$disk_full"
  figures="$figures draft_add_${shot%.png}=${took}ms"
done
grep -qF "raw channel: the disk is full; a large body is kept in memory" "$out" || fail "the large screenshot did not meet the full disk in the raw channel's spool"
drafts=$(find "$XDG_DATA_HOME/com.quelvo.app/tasks-drafts" -type f 2>/dev/null)
[ -z "$drafts" ] || fail "the full disk's draft adds left files: $drafts"
lines=$(grep -cE "settings store .* not written, the disk is full|autostart: the start-at-login entry was not written, the disk is full|tasks: draft add failed: DISK_FULL" "$out")
[ "$lines" = 7 ] || fail "$lines lines name the full disk, not 7: $(grep -i "disk is full" "$out")"

# Room again: the same writes work, and nothing stored before was lost.
small_disk_free
step '{"cmd":"plugin:store|set","args":{"rid":1,"key":"network.linkMetered","value":"metered"}}' 'plugin:store|set ok=true'
grep -qF '"network.linkMetered":"metered"' "$store" || fail "the setting was not stored once room was back: $(cat "$store")"
step '{"cmd":"plugin:store|set_many","args":{"rid":1,"entries":[],"delete":['"$session_keys"']}}' 'plugin:store|set_many ok=true'
grep -q '"compute\.' "$store" && fail "the log-out left session keys once room was back: $(cat "$store")"
step '{"cmd":"autostart_set","args":{"enabled":true}}' 'autostart_set ok=true value={"status":"enabled"'
for shot in small.png large.png; do
  step "{\"cmd\":\"tasks_draft_add\",\"raw\":true,\"bodyFile\":\"$shot\",\"headers\":{\"x-assignment-id\":\"$assignment\"}}" \
       'tasks_draft_add ok=true value={"sha256":"'"$(sha256sum "$work/scenario/$shot" | cut -c1-64)"'"'
done
step "{\"cmd\":\"tasks_draft_list\",\"args\":{\"assignmentId\":\"$assignment\"}}" 'tasks_draft_list ok=true value=[{"sha256"'

touch "$work/done"
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || fail "the program exited $code"
echo "figures: answers on the full disk:$figures; $lines lines name the full disk"
if [ "$failures" -ne 0 ]; then
  echo "--- stdout"; grep -v '^\s*$' "$out" | tail -40
  exit 1
fi
echo "app disk full, words: all checks passed"
