#!/usr/bin/env bash
# Start at login through the page of the running fixture program: the entry
# autostart_set(true) writes is valid and starts the program with no
# arguments (read as a session reads its autostart folders); false removes
# it, or hides a system-wide entry of the same name; an entry that cannot be
# read answers notFound with the warning.
#   app_autostart_test.sh <quelvo-app-fixture>
set -uo pipefail
app=$1
here=$(dirname "${BASH_SOURCE[0]}")
source "$here/app_test_lib.sh"
runner="/usr/bin/python3 $here/../testing/session_bus/autostart_runner.py"
out=$work/out
export XDG_CONFIG_DIRS=$work/sys
entry=$XDG_CONFIG_HOME/autostart/com.quelvo.app.desktop
system_entry=$XDG_CONFIG_DIRS/autostart/com.quelvo.app.desktop
# Hands the page its next command and checks the start of its answer.
n=0
step() {
  n=$((n + 1))
  printf '%s' "$1" >"$work/scenario/.step" && mv "$work/scenario/.step" "$work/scenario/step-$n.json"
  wait_for "$out" "fixture: steps $n " || { fail "step $n not answered"; return; }
  grep -qF -- "fixture: steps $n $2" "$out" || fail "step $n: $(grep -F "fixture: steps $n " "$out")"
}
mkdir -p "$work/scenario"
"$app" --scenario=steps --scenario-dir="$work/scenario" --exit-when="$work/done" >"$out" 2>&1 &
pid=$!
wait_for "$out" "fixture: steps ready" || fail "the program did not get ready"

# On: a valid entry that a session starts as the program, no arguments.
step '{"cmd":"autostart_set","args":{"enabled":true}}' 'autostart_set ok=true value={"status":"enabled"'
desktop-file-validate "$entry" >"$work/validate.out" 2>&1 || fail "the entry: $(cat "$work/validate.out")"
started=$($runner 2>&1) || fail "the session could not read the entries: $started"
[ "$started" = "$(readlink -f "$app")" ] || fail "a session would start: '$started'"

# Off: the entry goes, nothing starts.
step '{"cmd":"autostart_set","args":{"enabled":false}}' 'autostart_set ok=true value={"status":"notRegistered"'
[ -e "$entry" ] && fail "the entry is still there"
[ -z "$($runner)" ] || fail "a session would still start: $($runner)"

# A system-wide entry of the same name is in effect; off hides it with a
# user entry of that name, and on again unhides it.
mkdir -p "$(dirname "$system_entry")"
printf '[Desktop Entry]\nType=Application\nName=Quelvo Desktop\nExec=%s\n' "$(readlink -f "$app")" >"$system_entry"
step '{"cmd":"autostart_status"}' 'autostart_status ok=true value={"status":"enabled"'
step '{"cmd":"autostart_set","args":{"enabled":false}}' 'autostart_set ok=true value={"status":"notRegistered"'
grep -qx "Hidden=true" "$entry" 2>/dev/null || fail "no hiding user entry: $(cat "$entry" 2>&1)"
desktop-file-validate "$entry" >"$work/validate.out" 2>&1 || fail "the hiding entry: $(cat "$work/validate.out")"
[ -f "$system_entry" ] || fail "the system-wide entry was touched"
[ -z "$($runner)" ] || fail "a session would start the hidden entry: $($runner)"
step '{"cmd":"autostart_set","args":{"enabled":true}}' 'autostart_set ok=true value={"status":"enabled"'
grep -q "^Hidden=" "$entry" && fail "the entry stays hidden after on"
[ "$($runner)" = "$(readlink -f "$app")" ] || fail "a session would not start it again: $($runner)"

# An entry that cannot be read (a folder in its place: root reads any file).
rm -f "$entry" && mkdir "$entry"
step '{"cmd":"autostart_status"}' 'autostart_status ok=true value={"status":"notFound"'
grep -qF "autostart: is_enabled() failed: " "$out" || fail "no warning for the unreadable entry"

touch "$work/done"
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || fail "the program exited $code"
if [ "$failures" -ne 0 ]; then
  echo "--- stdout"; cat "$out"
  exit 1
fi
echo "app autostart: all checks passed"
