#!/usr/bin/env bash
# The deep-link hand-off between launches of two users on one machine,
# through the fixture program: user A's instance runs; user B's launch is
# refused and leaves its link; A's own later launch still reaches A's window,
# and B's link never does. The guard folder is the machine-wide one, shared
# by all and sticky, and made by a third user (as whoever starts first after
# boot makes /run/lock's), who also took every name in it that could stand
# for a user's hand-off: A's instance still holds the lock.
#   app_handoff_users_test.sh <quelvo-app-fixture>
set -uo pipefail
app=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/app_test_lib.sh"

if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null; then
  echo "SKIP: needs root and setpriv to launch as two other users"
  exit 77
fi
user_a=61001 user_b=61002 owner=65534
guard=$ProgramData/com.quelvo.app
chmod 755 "$work"
mkdir -p "$work/a" "$work/b" "$guard"
chmod 1777 "$guard"
for u in "$user_a" "$user_b"; do
  mkdir -p "$guard/handoff-$u"
  : >"$guard/handoff-$u/pending-deeplink"
done
: >"$guard/instance.lock" && : >"$guard/pending-deeplink"
chown -R "$owner:$owner" "$guard"
chown "$user_a:$user_a" "$work/a"
chown "$user_b:$user_b" "$work/b"
# The display's cookie, for user A's window.
cp "${XAUTHORITY:-/dev/null}" "$work/xauth" 2>/dev/null
chmod 644 "$work/xauth"

# Runs the fixture as user $1 with its own home and folders; A gets a session
# bus and keyring of its own.
as_user() {
  local uid=$1 home=$work/$2
  shift 2
  setpriv --reuid="$uid" --regid="$uid" --clear-groups \
    env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR HOME="$home" XAUTHORITY="$work/xauth" \
    XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" XDG_CONFIG_HOME="$home/config" ProgramData="$ProgramData" \
    "$@"
}

out=$work/a.out
# A's instance in a process group of its own, so that all of it ends with the test.
set -m
as_user "$user_a" a "$here/../scripts/headless" "$app" >"$out" 2>"$work/a.err" &
pid=$!
set +m
trap 'kill -- -"$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
wait_for "$out" "fixture: ready" || fail "user A's instance did not get ready"
grep -qF "instance guard: machine-wide lock held at $guard/instance.lock" "$out" ||
  fail "user A's instance did not take the lock in a guard folder another user made"

# User B's launch is refused: it exits 0 and leaves its link in its own place.
as_user "$user_b" b "$app" "quelvo://pair?code=from-b" >"$work/b.out" 2>&1
rc=$?
[ "$rc" = 0 ] || fail "user B's second launch exited $rc"
sleep 2  # two of the poller's looks at the hand-off

# A's own second launch reaches A's window.
as_user "$user_a" a "$app" "quelvo://pair?code=from-a" >"$work/a2.out" 2>&1
rc=$?
[ "$rc" = 0 ] || fail "user A's second launch exited $rc"
grep -qF "hand-off" "$work/a2.out" && fail "user A's second launch could not hand its link over: $(cat "$work/a2.out")"
wait_for "$out" 'fixture: deep link event ["quelvo://pair?code=from-a"]' || fail "user A's link did not reach A's window"
grep -qF "from-b" "$out" && fail "user B's link reached user A's window"
grep -qF "could not claim the hand-off file" "$out" && fail "user B's hand-off blocked A's claims"

if [ "$failures" -ne 0 ]; then
  echo "--- A's stdout"; tail -30 "$out"; echo "--- A's stderr"; tail -20 "$work/a.err"; echo "--- B"; cat "$work/b.out"
  exit 1
fi
echo "all checks passed"
