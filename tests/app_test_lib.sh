# Sourced by the application's end-to-end scripts: fresh XDG folders under a
# temporary work folder, failure counting, waiting for log lines, and the
# boot's order. The scripts set $pid to the program they wait on.
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config ProgramData=$work/pd
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Waits (without a deadline that matters: 60 s) for a fixed text in a file,
# while the program runs.
wait_for() {
  local file=$1 text=$2
  for _ in $(seq 1 600); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

# For the scenario "steps" (its folder $work/scenario, the program's output
# in $out, the count in $n): hands the page its next command; its answer
# (ok=.. value=..) in $answer.
answer=
page_step() {
  n=$((n + 1)); answer=
  printf '%s' "$1" >"$work/scenario/.step" && mv "$work/scenario/.step" "$work/scenario/step-$n.json"
  wait_for "$out" "fixture: steps $n " || { fail "step $n not answered"; return; }
  answer=$(grep -F -m1 "fixture: steps $n " "$out" | sed 's/^.* ok=/ok=/')
}

# The boot's lines in their order: banner, holder, resume decision, guard.
check_boot_order() {
  local file=$1 order="" line sorted
  for line in "quelvo-desktop 2.1.8 (commit " "store: holder open at " \
              "boot resume: staying idle (session=false, intent_start=false)" "instance guard: "; do
    order="$order $(grep -nF -m1 -- "$line" "$file" | cut -d: -f1)"
  done
  sorted=$(echo "$order" | tr ' ' '\n' | grep . | sort -n | tr '\n' ' ')
  [ "$(echo "$order" | wc -w)" = 4 ] && [ "$(echo $order) " = "$sorted" ] || fail "boot lines out of order or missing:$order"
}

# The person's browser: the default handler of http and https links, which
# only records each address it is asked to open, a line each in
# $work/opened.txt.
recording_browser() {
  mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
  printf '#!/bin/sh\necho "$1" >> %s/opened.txt\n' "$work" >"$work/browser.sh"
  chmod +x "$work/browser.sh"
  printf '[Desktop Entry]\nType=Application\nName=Recording browser\nExec=%s %%u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n' \
    "$work/browser.sh" >"$XDG_DATA_HOME/applications/recording-browser.desktop"
  printf '[Default Applications]\nx-scheme-handler/https=recording-browser.desktop\nx-scheme-handler/http=recording-browser.desktop\n' \
    >"$XDG_CONFIG_HOME/mimeapps.list"
}

# A screenshot of the window once it has painted ($xtool): a blank one, taken
# between two paints or before the first on a loaded machine, is taken again
# for up to 15 s.
painted_screenshot() {  # painted_screenshot <file>
  for _ in $(seq 1 30); do
    "$xtool" screenshot "$1" >/dev/null && return 0
    sleep 0.5
  done
  return 1
}
