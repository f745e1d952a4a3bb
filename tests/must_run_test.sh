#!/usr/bin/env bash
# What the road runners (tests/without_user_namespaces.sh, tests/private_tmp.sh)
# count as a run: each case runs a stand-in test program through both, with
# CI=true and without, and checks the exit code and the words given. The
# stand-in writes a report as GoogleTest does (its XML with skips and their
# messages) for the tests it is told it selected.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "must_run_test.sh: the roads need root; not run" >&2
  exit 77
fi
# Outside /tmp: private_tmp.sh lays a /tmp of its own over it.
work=$(mktemp -d /var/tmp/quelvo-must-run-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

# The stand-in: FAKE_TESTS="Suite.Name:run|skip …" are the tests it selected;
# FAKE_EXIT its exit code; FAKE_NO_REPORT=1 writes none.
cat >"$work/fake_gtest" <<'SH'
#!/usr/bin/env bash
out=${GTEST_OUTPUT#xml:}
if [ -n "$out" ] && [ "${FAKE_NO_REPORT:-}" != 1 ]; then
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<testsuites name="AllTests">'
    for t in ${FAKE_TESTS:-}; do
      name=${t%%:*}; how=${t#*:}
      echo "  <testsuite name=\"${name%%.*}\">"
      if [ "$how" = skip ]; then
        echo "    <testcase name=\"${name#*.}\" status=\"run\" result=\"skipped\" classname=\"${name%%.*}\"><skipped message=\"fake_test.cpp:12&#x0A;planted skip of $name\"/></testcase>"
      else
        echo "    <testcase name=\"${name#*.}\" status=\"run\" result=\"completed\" classname=\"${name%%.*}\"/>"
      fi
      echo '  </testsuite>'
    done
    echo '</testsuites>'
  } >"${out}fake_gtest.xml"
fi
exit "${FAKE_EXIT:-0}"
SH
chmod 0755 "$work/fake_gtest"

failures=0
# case <what> <CI> <expected exit> <expected words or -> <env assignments…> -- <command…>
check() {
  local what=$1 ci=$2 want=$3 words=$4 runner rc
  shift 4
  local assignments=()
  while [ "$1" != -- ]; do assignments+=("$1"); shift; done
  shift
  for runner in without_user_namespaces.sh private_tmp.sh; do
    env CI="$ci" "${assignments[@]}" "$here/$runner" "$@" >"$work/out" 2>&1
    rc=$?
    if [ "$rc" != "$want" ]; then
      echo "FAIL [$runner, CI=$ci] $what: exit $rc, expected $want; it said:" >&2
      sed 's/^/    /' "$work/out" >&2
      failures=$((failures + 1))
    elif [ "$words" != - ] && ! grep -qF -- "$words" "$work/out"; then
      echo "FAIL [$runner, CI=$ci] $what: no \"$words\" in what it said:" >&2
      sed 's/^/    /' "$work/out" >&2
      failures=$((failures + 1))
    fi
  done
}
fake=$work/fake_gtest
skip_words="Road.Skips skipped: planted skip of Road.Skips"
check "every selected test ran" true 0 - FAKE_TESTS="Road.Runs:run Road.Also:run" -- "$fake" --gtest_filter=Road.*
check "a skip beside a run, under CI" true 1 "$skip_words" FAKE_TESTS="Road.Runs:run Road.Skips:skip" -- "$fake" --gtest_filter=Road.*
check "a skip beside a run, elsewhere" "" 0 "$skip_words" FAKE_TESTS="Road.Runs:run Road.Skips:skip" -- "$fake" --gtest_filter=Road.*
check "only skips, under CI" true 1 "$skip_words" FAKE_TESTS="Road.Skips:skip" -- "$fake" --gtest_filter=Road.*
check "only skips, elsewhere" "" 77 "$skip_words" FAKE_TESTS="Road.Skips:skip" -- "$fake" --gtest_filter=Road.*
check "a filter that selects nothing, under CI" true 1 "ran no test" FAKE_TESTS="" -- "$fake" --gtest_filter=Gone.*
check "a filter that selects nothing, elsewhere" "" 1 "ran no test" FAKE_TESTS="" -- "$fake" --gtest_filter=Gone.*
check "one pattern of the filter selects nothing" true 1 "select no test: Gone.*" FAKE_TESTS="Road.Runs:run" -- "$fake" "--gtest_filter=Road.*:Gone.*-Road.Left"
check "an excluded test is no pattern to match" true 0 - FAKE_TESTS="Road.Runs:run" -- "$fake" "--gtest_filter=Road.*-Road.Left"
check "a failing run stays a failure" true 3 - FAKE_TESTS="Road.Runs:run" FAKE_EXIT=3 -- "$fake" --gtest_filter=Road.*
check "no report at all" true 1 "ran no test" FAKE_NO_REPORT=1 -- "$fake" --gtest_filter=Road.*
check "a script that skips, under CI" true 1 "under CI=true is a failure" -- bash -c 'exit 77'
check "a script that skips, elsewhere" "" 77 - -- bash -c 'exit 77'
check "a script that passes" true 0 - -- true

# Without root the road is not taken: a failure under CI, "not run" elsewhere.
if id nobody >/dev/null 2>&1 && command -v runuser >/dev/null; then
  for runner in without_user_namespaces.sh private_tmp.sh; do
    for ci in true ""; do
      want=77; [ "$ci" = true ] && want=1
      runuser -u nobody -- env CI="$ci" "$here/$runner" true >"$work/out" 2>&1
      rc=$?
      if [ "$rc" != "$want" ]; then
        echo "FAIL [$runner, CI=$ci] without root: exit $rc, expected $want" >&2
        sed 's/^/    /' "$work/out" >&2
        failures=$((failures + 1))
      fi
    done
  done
else
  echo "must_run_test.sh: no user nobody or no runuser here: the cases without root were left out" >&2
  [ "${CI:-}" = true ] && failures=$((failures + 1))
fi

[ "$failures" = 0 ] || { echo "must_run_test.sh: $failures case(s) failed" >&2; exit 1; }
echo "must_run_test.sh: every case held"
