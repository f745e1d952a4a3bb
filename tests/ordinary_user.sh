#!/usr/bin/env bash
# Runs a command as an ordinary user, as a person's desktop runs the node:
# root hides what the kernel counts per user (threads and processes) and
# lets a helper do what it may do only as root. In a private mount
# namespace, with the user-mode network's device usable by every user (as
# Debian's own device rules make it), and a home and temporary folder of
# that user's own, removed afterwards. What the command ran is judged as
# tests/must_run_lib.sh says.
#   ordinary_user.sh [--uid=N] <command> [arguments…]
# The user is 61100 unless given: runs side by side take users of their own,
# since what is counted per user is shared by all of a user's processes.
# Needs root and setpriv; without them the command is not run.
set -uo pipefail
PATH=$PATH:/usr/sbin:/sbin
uid=61100
case "${1:-}" in --uid=*) uid=${1#--uid=}; shift ;; esac
if [ "${QUELVO_ORDINARY_USER_INSIDE:-}" = 1 ]; then
  unset QUELVO_ORDINARY_USER_INSIDE
  mount --make-rprivate / || exit 1
  work=$(mktemp -d /var/tmp/quelvo-ordinary-user.XXXXXX) || exit 1
  trap 'umount -l "$work/dev" 2>/dev/null; rm -rf "$work"' EXIT
  chmod 755 "$work"
  mkdir -p "$work/home" "$work/tmp" "$work/dev"
  chown "$uid:$uid" "$work/home" "$work/tmp"
  if [ -c /dev/net/tun ]; then
    mount -t tmpfs -o mode=755 tmpfs "$work/dev" && mknod -m 666 "$work/dev/tun" c 10 200 &&
      mount --bind "$work/dev/tun" /dev/net/tun || echo "ordinary_user.sh: /dev/net/tun stays as it is" >&2
  fi
  # A test report asked for in a folder is written to one of the user's own
  # first; its plain files are then read as that user into the asker's
  # folder, which stays the asker's alone.
  report=""
  if [[ "${GTEST_OUTPUT:-}" == xml:*/ ]]; then
    report=${GTEST_OUTPUT#xml:}
    mkdir -p "$work/report" && chown "$uid:$uid" "$work/report"
    export GTEST_OUTPUT="xml:$work/report/"
  fi
  setpriv --reuid="$uid" --regid="$uid" --clear-groups \
    env HOME="$work/home" TMPDIR="$work/tmp" USER=quelvo-person LOGNAME=quelvo-person "$@"
  code=$?
  if [ -n "$report" ]; then
    while IFS= read -r name; do
      setpriv --reuid="$uid" --regid="$uid" --clear-groups cat -- "$work/report/$name" >"$report/$name" ||
        echo "ordinary_user.sh: the test report $name could not be handed on" >&2
    done < <(find "$work/report" -maxdepth 1 -type f -name '*.xml' -printf '%f\n')
  fi
  exit "$code"
fi
me=ordinary_user.sh
source "$(dirname "${BASH_SOURCE[0]}")/must_run_lib.sh"
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null; then
  must_run_not_run "$me" "needs root and setpriv to run as another user"
fi
if ! out=$(unshare --mount true 2>&1); then
  must_run_not_run "$me" "this machine refuses a mount namespace of our own (${out:-no reason given})"
fi
must_run "$me" env QUELVO_ORDINARY_USER_INSIDE=1 unshare --mount -- "$0" --uid="$uid" "$@"
