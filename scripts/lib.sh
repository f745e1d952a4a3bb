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

# What each test of the last ctest run that failed said of its failure, again
# at the end of the run, where a reader of only the log's last lines finds
# it: a test program's failed checks with the lines after each, or else its
# last lines.
quelvo_why_failed() {
  local dir="$QUELVO_ROOT/build/$1/Testing/Temporary" n name
  [ -s "$dir/LastTestsFailed.log" ] && [ -s "$dir/LastTest.log" ] || return 0
  while IFS=: read -r n name; do
    say "what $name said:"
    awk -v name="$name" '
      $0 ~ ("^[0-9]+/[0-9]+ Test: ") && substr($0, index($0, ": ") + 2) == name { inside = 1; next }
      inside && /^Output:$/ { getline; out = 1; next }
      out && /^<end of output>$/ { exit }
      out { lines[++count] = $0 }
      END {
        shown = 0
        for (i = 1; i <= count && shown < 40; i++)
          if (lines[i] ~ /Failure$|: Failure|\*\*\* |^FAIL|: error:|Sanitizer/) {
            for (j = i; j <= count && j < i + 8 && shown < 40; j++) { print "  " lines[j]; shown++ }
            i = j - 1
          }
        if (shown == 0) for (i = (count > 25 ? count - 24 : 1); i <= count; i++) print "  " lines[i]
      }' "$dir/LastTest.log"
  done <"$dir/LastTestsFailed.log"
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
    quelvo_why_failed "$preset"
    say "failed ($preset); no second run, since these do not drive real windows or child processes:"
    printf '%s' "$others"
    return 1
  fi
  local again; again=$(cut -d: -f2- "$failed_log")
  say "a second run for what drives real windows and child processes ($preset): $(tr '\n' ' ' <<<"$again")"
  if ! "$QUELVO_ROOT/scripts/headless" ctest --preset "$preset" -j "$(quelvo_jobs)" --rerun-failed --output-on-failure; then
    quelvo_why_failed "$preset"
    return 1
  fi
  while read -r name; do QUELVO_SECOND_RUNS+="  $name ($preset)"$'\n'; done <<<"$again"
  return 0
}
