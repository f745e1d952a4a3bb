#!/bin/sh
# Runs the network-type test against the real kernel inside a fresh user and
# network namespace; sysfs is mounted again inside so /sys/class/net shows
# this namespace's interfaces, not the host's.
#   in_namespace.sh <test binary> lo-only|veth
set -e
bin="$1"
case "$2" in
  lo-only) setup='ip link set lo up'; expect=unknown ;;
  veth) setup='ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up &&
          ip addr add 10.9.0.1/24 dev v0 && ip route add default via 10.9.0.2 dev v0'; expect=ethernet ;;
  *) echo "unknown case $2" >&2; exit 2 ;;
esac
# A chroot or a container may refuse the namespaces whatever the kernel says.
if ! why=$(unshare -Urnm true 2>&1); then
  echo "skipped: no user and network namespace can be made here ($why)"
  exit 77
fi
exec unshare -Urnm sh -c "mount -t sysfs none /sys && $setup &&
  QUELVO_NETNS_EXPECT=$expect exec '$bin' --gtest_filter=NetworkType.RealKernelInNamespace"
