# Sourced by the application's scripts that run it on a small file system of
# their own: a tmpfs mounted in a private mount namespace, holding every
# folder the program writes (data, state and logs, configuration, cache, the
# machine-wide guard folder), so a test can fill it and free it again.
#
#   source tests/small_disk_lib.sh
#   small_disk_enter 64M "$@"     # first thing: re-runs the script as root in
#                                 # its own mount namespace, or skips (77)
#   source tests/app_test_lib.sh  # then the usual work folder, fail, wait_for
#   small_disk_mount              # the tmpfs at $disk, XDG_* pointed into it
#   small_disk_fill / small_disk_free / small_disk_avail
#
# Nothing outside the namespace ever sees the mount: it goes when the script's
# last process ends.

# Re-runs the calling script in a private mount namespace (once), or exits 77
# with the reason when this machine cannot give it one.
small_disk_enter() {
  local size=$1
  shift
  if [ -n "${QUELVO_SMALL_DISK_SIZE:-}" ]; then return 0; fi
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP: a small file system of the test's own needs root (to mount a tmpfs)"
    exit 77
  fi
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "SKIP: no private mount namespace here (unshare --mount refused)"
    exit 77
  fi
  QUELVO_SMALL_DISK_SIZE=$size exec unshare --mount --propagation private -- bash "$0" "$@"
}

# Mounts the tmpfs at $work/disk and points every folder of the program there.
# Needs $work (app_test_lib.sh).
small_disk_mount() {
  disk=$work/disk
  mkdir -p "$disk"
  if ! mount -t tmpfs -o "size=${QUELVO_SMALL_DISK_SIZE:-64M},mode=0755" quelvo-small-disk "$disk"; then
    echo "SKIP: cannot mount a tmpfs of ${QUELVO_SMALL_DISK_SIZE:-64M} at $disk"
    exit 77
  fi
  export XDG_DATA_HOME=$disk/data XDG_STATE_HOME=$disk/state XDG_CONFIG_HOME=$disk/config \
         XDG_CACHE_HOME=$disk/cache ProgramData=$disk/pd
  mkdir -p "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$ProgramData"
  # The work folder can go only once the mount has.
  trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; umount -l "$disk" 2>/dev/null; rm -rf "$work"' EXIT
}

# Bytes still free on the small file system.
small_disk_avail() { df -B1 --output=avail "$disk" | tail -1 | tr -d ' '; }

# Takes every free byte (a filler file outside the program's folders), so the
# next write of any size fails with "No space left on device".
small_disk_fill() {
  local avail
  avail=$(small_disk_avail)
  fallocate -l "$avail" "$disk/filler" 2>/dev/null || true
  # Whatever fallocate left (or all of it, where it is refused): byte by block.
  cat /dev/zero >>"$disk/filler" 2>/dev/null || true
  [ "$(small_disk_avail)" = 0 ] || { echo "small disk: $(small_disk_avail) bytes still free after filling"; return 1; }
}

# Gives the filler's space back.
small_disk_free() { rm -f "$disk/filler"; }

# Milliseconds since the epoch, for the figures the scripts print.
now_ms() { date +%s%3N; }
