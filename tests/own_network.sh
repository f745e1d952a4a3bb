#!/usr/bin/env bash
# Runs a command in a network namespace of its own: loopback up, and two
# addresses on it that no other machine can be reached at from here, one
# from a documentation range (neither loopback nor private: the fenced
# render host may reach it through its user-mode network) and one from a
# private range (which the fence must keep out of reach). The command learns
# them as QUELVO_SCRAPE_ADDRESS and QUELVO_PRIVATE_ADDRESS. Display and
# session bus are left to the command to start inside (an abstract socket
# outside is out of reach from the namespace).
# Where the machine refuses the namespace, the command runs as it is, with
# QUELVO_OWN_NETWORK_REFUSED saying why, for it to skip what needs one.
#   own_network.sh <command> [arguments…]
set -uo pipefail
PATH=$PATH:/usr/sbin:/sbin
scrape=203.0.113.7
private=192.168.203.7
if [ "${QUELVO_OWN_NETWORK_INSIDE:-}" = 1 ]; then
  unset QUELVO_OWN_NETWORK_INSIDE
  if why=$({ ip link set lo up && ip addr add "$scrape/32" dev lo && ip addr add "$private/32" dev lo; } 2>&1); then
    export QUELVO_SCRAPE_ADDRESS=$scrape QUELVO_PRIVATE_ADDRESS=$private
  else
    export QUELVO_OWN_NETWORK_REFUSED="the namespace's addresses could not be set: $why"
  fi
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS QUELVO_PRIVATE_BUS QUELVO_KEYRING_STARTED
  exec "$@"
fi
if [ "$(id -u)" = 0 ]; then enter=(unshare --net); else enter=(unshare --user --map-root-user --net); fi
# Without ip(8) the namespace's loopback would stay down: not entered then.
if ! command -v ip >/dev/null; then
  why="ip(8) is not installed (iproute2), so the namespace's loopback could not be brought up"
elif out=$("${enter[@]}" true 2>&1); then
  QUELVO_OWN_NETWORK_INSIDE=1 exec "${enter[@]}" -- "$0" "$@"
else
  why="this machine refuses a network namespace of our own (${enter[*]}: ${out:-no reason given})"
fi
export QUELVO_OWN_NETWORK_REFUSED=$why
exec "$@"
