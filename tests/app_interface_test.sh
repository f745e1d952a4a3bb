#!/usr/bin/env bash
# The web interface in the window. The shipped program starts on fresh
# folders and logs its boot in order; the fixture program, over the same
# interface, reports the main window's address: a first launch reaches
# /welcome, a launch after the welcome was seen reaches /onboarding.
#   app_interface_test.sh <quelvo-app-ui> <quelvo-app-fixture>
set -uo pipefail
app=$1
fixture=$2
source "$(dirname "${BASH_SOURCE[0]}")/app_test_lib.sh"
stop() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=; }

# The shipped program.
"$app" >"$work/app.out" 2>"$work/app.err" &
pid=$!
wait_for "$work/app.out" "instance guard: " || fail "the shipped program did not finish its boot"
check_boot_order "$work/app.out"
sleep 1
kill -0 "$pid" 2>/dev/null || fail "the shipped program ended on its own"
stop

# First launch: the route picker's choice is the welcome.
"$fixture" --interface --report-address >"$work/first.out" 2>"$work/first.err" &
pid=$!
wait_for "$work/first.out" "fixture: main window at quelvo-app://localhost/welcome" || fail "a first launch did not reach /welcome"
stop

# The welcome was seen: onboarding.
store="$XDG_DATA_HOME/com.quelvo.app/store.json"
mkdir -p "$(dirname "$store")"
printf '{"compute.welcomeSeen":true}' >"$store"
"$fixture" --interface --report-address >"$work/second.out" 2>"$work/second.err" &
pid=$!
wait_for "$work/second.out" "fixture: main window at quelvo-app://localhost/onboarding" || fail "a launch after the welcome did not reach /onboarding"
stop

if [ "$failures" -ne 0 ]; then
  for f in app first second; do echo "--- $f"; grep -v "^\s*$" "$work/$f.out" | tail -15; tail -5 "$work/$f.err"; done
  exit 1
fi
echo "all checks passed"
