#!/usr/bin/env bash
# Runs a command whose tests belong to the road of a machine that lets
# programs make user namespaces (the namespace road of the fence), and
# judges what it ran as tests/must_run_lib.sh says.
#   with_user_namespaces.sh <command> [arguments…]
# Where this machine refuses user namespaces the road cannot be taken and
# the command is not run (77). Under CI=true that is a failure, except in
# a chroot: the kernel refuses a chrooted process a user namespace, so a
# chroot is the road without them, which its own entries take.
set -uo pipefail
me=with_user_namespaces.sh
source "$(dirname "${BASH_SOURCE[0]}")/must_run_lib.sh"
if ! out=$(unshare --user true 2>&1); then
  why="this machine refuses user namespaces (${out:-no reason given})"
  # A chroot: this process's root is not the first process's.
  if [ "$(stat -c %d:%i / 2>/dev/null)" != "$(stat -Lc %d:%i /proc/1/root 2>/dev/null)" ]; then
    echo "$me: $why, inside a chroot: the road without them is taken by its own entries; not run" >&2
    exit 77
  fi
  must_run_not_run "$me" "$why"
fi
must_run "$me" "$@"
