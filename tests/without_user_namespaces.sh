#!/usr/bin/env bash
# Runs a command the way a machine that refuses user namespaces would: in a
# chroot (the kernel refuses a user namespace to a chrooted process, root
# included), inside a private mount namespace so the chroot's bind mount is
# gone with the run, and inside a network namespace of its own with loopback
# up and three private addresses on `lo`, so that whatever the command
# reaches stays on this machine. TMPDIR is a folder outside /tmp, made here
# and removed afterwards.
#   without_user_namespaces.sh <command> [arguments…]
# Needs root and the namespaces; without them the command is not run and the
# exit code is 77, except under CI=true: CI runs as root, and a road it
# could not take must fail there rather than pass as skipped. What the
# command ran is judged as tests/must_run_lib.sh says.
set -uo pipefail
PATH=$PATH:/usr/sbin:/sbin
if [ "${QUELVO_NO_USERNS_INSIDE:-}" = 1 ]; then
  unset QUELVO_NO_USERNS_INSIDE
  set -e
  mount --make-rprivate /
  ip link set lo up
  for address in 192.168.1.1 10.9.8.7 172.20.0.1; do ip addr add "$address/32" dev lo; done
  root=$(mktemp -d /var/tmp/quelvo-no-userns-root.XXXXXX)
  scratch=$(mktemp -d /var/tmp/quelvo-no-userns.XXXXXX)
  trap 'umount -R -l "$root" 2>/dev/null; rmdir "$root"; rm -rf "$scratch"' EXIT
  mount --rbind / "$root"
  set +e
  # An abstract socket of the display outside is out of reach from here; the
  # command starts its own display and bus if it needs them.
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS QUELVO_PRIVATE_BUS QUELVO_KEYRING_STARTED
  chroot "$root" /usr/bin/env --chdir="$PWD" TMPDIR="$scratch" QUELVO_NO_USERNS_RUN=1 "$@"
  exit $?
fi
source "$(dirname "${BASH_SOURCE[0]}")/must_run_lib.sh"
me=without_user_namespaces.sh
if [ "$(id -u)" != 0 ]; then
  must_run_not_run "$me" "needs root (a chroot and namespaces of its own)"
fi
for tool in unshare ip chroot mount python3; do
  command -v "$tool" >/dev/null || { echo "$me: $tool is not installed" >&2; exit 1; }
done
if ! out=$(unshare --mount --net true 2>&1); then
  must_run_not_run "$me" "this machine refuses a mount and network namespace of our own (${out:-no reason given})"
fi
must_run "$me" env QUELVO_NO_USERNS_INSIDE=1 unshare --mount --net -- "$0" "$@"
