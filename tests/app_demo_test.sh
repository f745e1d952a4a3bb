#!/usr/bin/env bash
# scripts/demo itself, as a new user meets it (on this build, so without its
# set-up and build half): the pairing command it prints, run while the
# window still shows the welcome page, takes the node to the compute page by
# itself; "Start node" shows "Stop node" and the network's main script logs
# its work in the demo's output; after Log out the same command signs in
# again and "Start node" comes back; SIGINT to the demo ends every process it
# started and removes its folders. A failure keeps the screens and the
# demo's output in /tmp/quelvo-demo-failed.*.
#   app_demo_test.sh <build folder> <quelvo_shell_xtool>
set -uo pipefail
build=$1
xtool=$2
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work=$(mktemp -d)
shots=$work/shots
mkdir -p "$shots"
source "$here/rig_screen_lib.sh"
source "$here/road_lib.sh"
demo=
# A demo left running (a failed check) is asked to end, then told.
end_demo() {
  [ -n "$demo" ] || return 0
  for sig in INT TERM KILL; do
    kill -"$sig" "$demo" 2>/dev/null || break
    for _ in $(seq 1 300); do kill -0 "$demo" 2>/dev/null || break 2; sleep 0.1; done
  done
  wait "$demo" 2>/dev/null
}
trap 'end_demo; rm -rf "$work"' EXIT

die() {
  echo "FAIL: $*"
  echo "--- the demo's output (last lines)"
  grep -av '^\s*$' "$work/demo.out" | tail -40
  local keep
  # Not under $TMPDIR: a road runner removes that folder when the run ends.
  keep=$(mktemp -d "${QUELVO_KEEP_DIR:-/var/tmp}/quelvo-demo-failed.XXXXXX") &&
    cp -r "$shots" "$work/demo.out" "$work"/*.txt "$keep"/ 2>/dev/null
  echo "the run's output and screens are kept in $keep"
  end_demo
  exit 1
}
says() {  # says <text> [tenths of a second]: the demo printed it
  for _ in $(seq 1 "${2:-600}"); do
    grep -aqF -- "$1" "$work/demo.out" && return 0
    kill -0 "$demo" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# Every process under `pid`, as "<pid> <start time>" (a pid seen again later
# with the same start time is the same process).
tree_of() {
  /usr/bin/python3 - "$1" <<'PY'
import os, sys
root = int(sys.argv[1])
stat = {}
for d in os.listdir("/proc"):
    if d.isdigit():
        try:
            f = open(f"/proc/{d}/stat").read().rsplit(")", 1)[1].split()
            stat[int(d)] = (int(f[1]), f[19])
        except (OSError, IndexError):
            pass
def under(p):
    while p > 1:
        p = stat.get(p, (0,))[0]
        if p == root:
            return True
    return False
for p in sorted(stat):
    if p == root or under(p):
        print(p, stat[p][1])
PY
}
still_running() {  # the processes of a tree_of list that still run
  while read -r p started; do
    now=$(cut -d' ' -f22 "/proc/$p/stat" 2>/dev/null) || continue
    [ "$now" = "$started" ] && echo "$p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | cut -c1-120)"
  done
}

# A background job of this script, so SIGINT comes in ignored, as it does
# from any script that starts the demo: the demo puts it back itself.
"$here/../scripts/demo" --built "$build" >"$work/demo.out" 2>&1 &
demo=$!
says "[quelvo] to pair without a browser: " 1200 || die "the demo printed no pairing command"
pair=$(grep -a -m1 -o '\[quelvo\] to pair without a browser: .*' "$work/demo.out" | sed 's/^\[quelvo\] to pair without a browser: //')
[ -x "$pair" ] || die "the printed pairing command is not a program: $pair"
folder=$(dirname "$pair")
echo "  the demo printed the account and its pairing command ($pair)"

# The link before anything is pressed: the page holds it until its pairing page opens.
screen_floor=40% screen_shows welcome "Get started" || die "the demo's window did not show the welcome page"
"$pair" >"$work/pair.out" 2>&1 || die "the pairing command failed: $(tail -5 "$work/pair.out")"
echo "  the printed command handed the link over while the window showed the welcome page"
for _ in 1 2 3 4; do screen_shows compute "Start node" && break; done
grep -qiF "Start node" "$work/compute.txt" || die "the demo did not reach the compute page after pairing"
echo "  the window reached the compute page by itself"

press compute "Start node" || die "Start node could not be pressed"
screen_shows running "Stop node" || die "the compute page does not show the running node"
echo "  Start node: the page shows Stop node"
says "main script: started" 600 || die "the main script logged nothing in the demo's output"
says "main script: generation: \"hello\" → " 1800 || die "the main script's generation did not answer"
says "main script: store proof: " 600 || die "the main script's store proof did not come"
if [ -n "${QUELVO_SCRAPE_ADDRESS:-}" ] && [ "$user_namespaces" = 0 ]; then
  # No render host starts without user namespaces: the scrape is reported off.
  says "main script: scrape: http://$QUELVO_SCRAPE_ADDRESS" 600 || die "the main script did not try the demo's page"
  grep -aq "main script: scrape: http://$QUELVO_SCRAPE_ADDRESS:[0-9]*/local/page failed — $road_scrape_refusal" "$work/demo.out" \
    || die "the main script's scrape did not answer that scraping is off"
  grep -aqF "$road_warning" "$work/demo.out" || die "the node did not log the fence's line about user namespaces"
  echo "  (user namespaces are refused here: $user_namespaces_why; the scrape is reported off, as the node promises)"
elif [ -n "${QUELVO_SCRAPE_ADDRESS:-}" ]; then
  says "main script: scrape: http://$QUELVO_SCRAPE_ADDRESS" 600 || die "the main script did not scrape the demo's page"
  grep -aq "main script: scrape: http://$QUELVO_SCRAPE_ADDRESS:[0-9]*/local/page → title \"Quelvo local page\"" "$work/demo.out" \
    || die "the main script's scrape did not answer the page's title"
else
  says "main script: scrape: skipped" 600 || die "the main script did not say why it skipped its scrape"
  echo "  (no network namespace here: ${QUELVO_OWN_NETWORK_REFUSED:-not run under tests/own_network.sh}; the scrape is skipped, as the script says)"
fi
says "main script: all steps done" 1200 || die "the main script did not finish its steps"
echo "  the main script's steps in the demo's output:"
grep -a "main script: " "$work/demo.out" | sed 's/^/    /'

# Log out (the status bar's last icon, after the connection link and
# Settings; in its dialog the button after "Stay signed in"), then the same
# command pairs again: "Start node" comes back.
press running quelvo || die "the status bar's wordmark did not show"
keys Tab Tab Tab Return || die "the keys did not reach the window"
screen_shows logout "Log out?" "Stay signed in" || die "Log out asked nothing"
keys Tab Tab Return || die "the keys did not reach the window"
screen_floor=40% screen_shows signed-out "Get started" || die "the window did not go back to the welcome page after Log out"
echo "  Log out: the window is back at the welcome page"
"$pair" >"$work/pair-again.out" 2>&1 || die "the pairing command failed the second time: $(tail -5 "$work/pair-again.out")"
for _ in 1 2 3 4; do screen_shows compute-again "Start node" && break; done
grep -qiF "Start node" "$work/compute-again.txt" || die "signed in again, the compute page did not offer Start node"
echo "  paired again with the same command: the compute page offers Start node"

# Ctrl-C, as a person ends it.
tree_of "$demo" >"$work/tree.txt"
echo "  SIGINT to the demo, $(wc -l <"$work/tree.txt") processes under it"
kill -INT "$demo"
for _ in $(seq 1 300); do kill -0 "$demo" 2>/dev/null || break; sleep 0.1; done
kill -0 "$demo" 2>/dev/null && die "the demo did not end within 30 s of SIGINT"
wait "$demo"
code=$?
demo=
[ "$code" = 130 ] || die "the demo ended $code on SIGINT, not 130"
left=
for _ in $(seq 1 50); do
  left=$(still_running <"$work/tree.txt")
  [ -z "$left" ] && break
  sleep 0.1
done
[ -z "$left" ] || die "processes the demo started outlived it: $left"
[ -e "$folder" ] && die "the demo's folder $folder is still there"
echo "  the demo ended 130; every process it started has ended; its folder is gone"
echo "all checks passed"
