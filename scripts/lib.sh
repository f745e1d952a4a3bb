# Shared by scripts/setup, scripts/test and scripts/run. Sourced, not run.
QUELVO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QUELVO_CACHE=${QUELVO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quelvo}
export QUELVO_CACHE

say() { printf '[quelvo] %s\n' "$*"; }
die() { printf '[quelvo] error: %s\n' "$*" >&2; exit 1; }

# The preset used by scripts/test and scripts/run: ci under CI, dev otherwise.
quelvo_preset() { if [ "${CI:-}" = true ]; then echo ci; else echo "${QUELVO_PRESET:-dev}"; fi; }

quelvo_jobs() { nproc 2>/dev/null || echo 4; }

# Whether the unit-tree cross-check's npm packages are installed as locked.
# They live in the work tree (beside the script that imports them), so a fresh
# clone needs them even where the cache says the set-up ran.
quelvo_crosscheck_installed() {
  local dir="$QUELVO_ROOT/store-holder/tests/cid-crosscheck"
  [ -f "$dir/node_modules/.package-lock.json" ] && [ ! "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]
}

# Runs scripts/setup unless a previous run left its stamp for the current lists.
quelvo_ensure_setup() {
  local stamp="$QUELVO_CACHE/setup.stamp" want
  want=$(cat "$QUELVO_ROOT/scripts/packages.txt" "$QUELVO_ROOT/scripts/deps.env" "$QUELVO_ROOT/scripts/setup" | cksum)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$QUELVO_CACHE/deps.cmake" ] &&
    quelvo_crosscheck_installed; then
    return 0
  fi
  "$QUELVO_ROOT/scripts/setup"
}

quelvo_build() {
  local preset; preset=$(quelvo_preset)
  say "configuring ($preset)"
  (cd "$QUELVO_ROOT" && cmake --preset "$preset" >/dev/null)
  say "building ($preset)"
  (cd "$QUELVO_ROOT" && cmake --build --preset "$preset" -j "$(quelvo_jobs)")
}

# Runs a preset's ctest suite once (further arguments go to ctest), under the
# headless wrapper. A failed test
# labelled real-shell (it drives real windows and child processes) runs once
# more; any other failure fails the suite at once. The tests that needed
# their second run are added to $QUELVO_SECOND_RUNS, for the run's summary.
QUELVO_SECOND_RUNS=${QUELVO_SECOND_RUNS:-}
quelvo_ctest() {
  local preset=$1 failed_log labelled others="" n name
  shift
  failed_log="$QUELVO_ROOT/build/$preset/Testing/Temporary/LastTestsFailed.log"
  rm -f "$failed_log"
  if "$QUELVO_ROOT/scripts/headless" ctest --preset "$preset" -j "$(quelvo_jobs)" --output-on-failure "$@"; then
    return 0
  fi
  [ -s "$failed_log" ] || { say "ctest ($preset) failed without naming a test"; return 1; }
  labelled=" $(ctest --preset "$preset" -N -L '^real-shell$' | sed -n 's/^ *Test *#\([0-9]*\):.*/\1/p' | tr '\n' ' ') "
  while IFS=: read -r n name; do
    case "$labelled" in *" $n "*) ;; *) others+="  $name"$'\n' ;; esac
  done <"$failed_log"
  if [ -n "$others" ]; then
    say "failed ($preset); no second run, since these do not drive real windows or child processes:"
    printf '%s' "$others"
    return 1
  fi
  local again; again=$(cut -d: -f2- "$failed_log")
  say "a second run for what drives real windows and child processes ($preset): $(tr '\n' ' ' <<<"$again")"
  "$QUELVO_ROOT/scripts/headless" ctest --preset "$preset" -j "$(quelvo_jobs)" --rerun-failed --output-on-failure || return 1
  while read -r name; do QUELVO_SECOND_RUNS+="  $name ($preset)"$'\n'; done <<<"$again"
  return 0
}
