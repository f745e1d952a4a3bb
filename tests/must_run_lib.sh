# Sourced by the runners of roads (tests/without_user_namespaces.sh,
# tests/private_tmp.sh): what counts as having run. Exit code 77 is "not run"
# for ctest; under CI=true nothing that must run on its road may end so.
#   must_run_not_run <runner> <reason>: the road could not be taken.
#   must_run <runner> <command…>: runs the command (the runner's own entry
#     into its road), then judges what ran inside it.
# A command with --gtest_ arguments is a GoogleTest program: it writes its
# report (GTEST_OUTPUT) and must have run at least one test for each
# pattern of its --gtest_filter. A test it skipped fails the run under
# CI=true, with the skip's reason; elsewhere, where every test skipped, the
# run is "not run". Any other command that ends with 77 fails under CI=true.
# A runner on another's road (GTEST_OUTPUT already set) leaves the judging
# to that outer one.

must_run_not_run() {
  echo "$1: $2; not run" >&2
  if [ "${CI:-}" = true ]; then
    echo "$1: under CI=true this road must be taken, so that counts as a failure" >&2
    exit 1
  fi
  exit 77
}

must_run() {
  local runner=$1 arg filter="" gtest=0 report="" rc
  shift
  for arg in "$@"; do
    case "$arg" in
      --gtest_filter=*) gtest=1; filter=${arg#--gtest_filter=} ;;
      --gtest_*) gtest=1 ;;
    esac
  done
  # A runner inside another's road: the outer one judges the report.
  if [ "$gtest" = 1 ] && [ -n "${GTEST_OUTPUT:-}" ]; then
    "$@"
    exit $?
  fi
  if [ "$gtest" = 1 ]; then
    # Outside /tmp: a road may lay a /tmp of its own over it.
    report=$(mktemp -d /var/tmp/quelvo-test-report.XXXXXX) || { echo "$runner: cannot make a folder for the test report" >&2; exit 1; }
    export GTEST_OUTPUT="xml:$report/"
  fi
  "$@"
  rc=$?
  if [ "$gtest" = 1 ]; then
    unset GTEST_OUTPUT
    python3 "$(dirname "${BASH_SOURCE[0]}")/must_run_report.py" "$runner" "$rc" "$filter" "${CI:-}" "$report"
    rc=$?
    rm -rf "$report"
  elif [ "$rc" = 77 ] && [ "${CI:-}" = true ]; then
    echo "$runner: the command skipped (exit code 77; its reason is above), which under CI=true is a failure" >&2
    rc=1
  fi
  exit "$rc"
}
