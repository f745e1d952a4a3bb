#!/usr/bin/env bash
# The log on a full disk, through the running fixture program with all its
# folders on a small file system of the test's own: once the disk is full,
# every line still reaches standard output, the ones the log file cannot take
# go to standard error after one note, and once room is back the file takes
# lines again, whole.
#   app_disk_full_log_test.sh <quelvo-app-fixture>
set -uo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
source "$here/small_disk_lib.sh"
small_disk_enter 64M "$@"
app=$1
source "$here/app_test_lib.sh"
small_disk_mount
out=$work/stdout
err=$work/stderr
log_file="$XDG_STATE_HOME/com.quelvo.app/logs/Quelvo Desktop.log"
note="log: $log_file cannot be written (no space left on the device); lines go to standard error only"
n=0
step() {
  n=$((n + 1))
  printf '%s' "$1" >"$work/scenario/.step" && mv "$work/scenario/.step" "$work/scenario/step-$n.json"
  wait_for "$out" "fixture: steps $n took " || fail "step $n not answered on standard output"
}
mkdir -p "$work/scenario"
"$app" --scenario=steps --scenario-dir="$work/scenario" --exit-when="$work/done" >"$out" 2>"$err" &
pid=$!
wait_for "$out" "fixture: steps ready" || fail "the program did not get ready"
wait_for "$log_file" "fixture: steps ready" || fail "no line in the log file before the disk filled"

small_disk_fill || fail "the small disk did not fill"
full_at=$(now_ms)
# Each step's answer line is longer than a page of the file system, so no
# line fits the room left in the file's last page.
long=$(head -c 5000 /dev/zero | tr '\0' x)
for _ in 1 2 3 4 5; do step "{\"cmd\":\"no_such_command_$long\"}"; done
told_ms=$(( $(now_ms) - full_at ))
# Every line reached standard output, and the log file or standard error.
grep "fixture: steps [1-5] " "$out" | cut -d' ' -f2- >"$work/told"
[ "$(wc -l <"$work/told")" = 10 ] || fail "standard output holds $(wc -l <"$work/told") of the 10 lines of the full disk's steps"
on_stderr=0
while IFS= read -r line; do
  if grep -qF -- "$line" "$err"; then on_stderr=$((on_stderr + 1))
  elif ! grep -qF -- "$line" "$log_file"; then fail "lost from both the log file and standard error: $line"; fi
done <"$work/told"
[ "$on_stderr" -gt 0 ] || fail "no line went to standard error: the disk was not full"
[ "$(grep -cF -- "$note" "$err")" = 1 ] || fail "the note on standard error: $(grep -cF -- "$note" "$err") times, not once"

# Room again: within its retry the file takes lines again (steps until one
# lands there), with a note of the gap first.
small_disk_free
freed_at=$(now_ms)
back=
while [ -z "$back" ] && [ "$n" -lt 120 ]; do
  step '{"cmd":"release_cpu"}'
  grep -qF "fixture: steps $n took " "$log_file" && back=$n || sleep 0.5
done
back_ms=$(( $(now_ms) - freed_at ))
[ -n "$back" ] || fail "the log file did not take lines again once room was back"
grep -qE "log: .* is written again; [0-9]+ lines went to standard error only" "$log_file" || fail "no note of the lines that went to standard error"
[ -n "$back" ] && grep -qF "fixture: steps $back took " "$err" && fail "a line went to standard error although the file took it"
# Whole lines only: every line of the file begins with a time stamp.
bad=$(grep -cvE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T' "$log_file")
[ "$bad" = 0 ] || fail "$bad lines of the log file are not whole lines"

touch "$work/done"
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || fail "the program exited $code"
echo "figures: 5 steps on the full disk answered within ${told_ms} ms; of their 10 lines $on_stderr went to standard error (after $(grep -cF -- "$note" "$err") note), the rest fitted the file; $(wc -l <"$work/told") of 10 on standard output; the file took lines again ${back_ms:-?} ms after room was back"
if [ "$failures" -ne 0 ]; then
  echo "--- stdout"; tail -30 "$out"; echo "--- stderr"; tail -30 "$err"
  exit 1
fi
echo "app disk full, log: all checks passed"
