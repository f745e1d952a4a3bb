#!/usr/bin/env bash
# Runs a command with a /tmp of its own: an empty tmpfs in a private mount
# namespace, gone with the run, so that what it leaves or plants there (lock
# files at fixed display numbers) meets no other run on this machine. The
# command learns it as QUELVO_PRIVATE_TMP=1.
#   private_tmp.sh <command> [arguments…]
# Needs root and a mount namespace; without them the command is not run and
# the exit code is 77, except under CI=true, where that fails. What the
# command ran is judged as tests/must_run_lib.sh says.
set -uo pipefail
PATH=$PATH:/usr/sbin:/sbin
if [ "${QUELVO_PRIVATE_TMP_INSIDE:-}" = 1 ]; then
  unset QUELVO_PRIVATE_TMP_INSIDE
  set -e
  mount --make-rprivate /
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  set +e
  # The display and bus outside may live in the /tmp now hidden: the command
  # starts its own if it needs them.
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS QUELVO_PRIVATE_BUS QUELVO_KEYRING_STARTED
  QUELVO_PRIVATE_TMP=1 exec "$@"
fi
source "$(dirname "${BASH_SOURCE[0]}")/must_run_lib.sh"
me=private_tmp.sh
if [ "$(id -u)" != 0 ]; then
  must_run_not_run "$me" "needs root (a mount namespace of its own)"
fi
command -v python3 >/dev/null || { echo "$me: python3 is not installed" >&2; exit 1; }
if ! out=$(unshare --mount true 2>&1); then
  must_run_not_run "$me" "this machine refuses a mount namespace of our own (${out:-no reason given})"
fi
must_run "$me" env QUELVO_PRIVATE_TMP_INSIDE=1 unshare --mount -- "$0" "$@"
