# Sourced by the scripts that drive the real window as a person would: the
# screen read by Tesseract (which also tells where the words to press are),
# the app's primary buttons found by their colour, a picture found by its
# colour, a file handed to the window's file chooser, and keys to the main
# window. Needs $xtool (quelvo_shell_xtool), $shots (where the screenshots
# go) and $work. Each function says what it missed and returns 1; the caller
# decides what fails.

# Reads the screen (light text on the dark theme turned dark on light and
# enlarged first) into $work/<name>.txt and, word by word with its box, into
# $work/<name>.tsv. A blank screenshot (the window between two paints) reads
# as no words. With $screen_floor set (a grey level such as 40%), what is
# dimmer than that is dropped first: the welcome page's rain of glyphs
# would otherwise read as words around its own.
read_screen() {
  local name=$1
  if ! "$xtool" screenshot "$shots/$name.png" >/dev/null; then
    : >"$work/$name.txt"
    : >"$work/$name.tsv"
    return 1
  fi
  convert "$shots/$name.png" -colorspace Gray ${screen_floor:+-level "$screen_floor,100%"} -negate -resize 200% "$work/$name-ocr.png"
  tesseract "$work/$name-ocr.png" "$work/$name" txt tsv 2>/dev/null
}
# What the last reading of a screen saw, for a message.
screen_read() { local t; t=$(tr '\n' ' ' <"$work/$1.txt"); echo "read: ${t:-nothing, the screenshot was blank}"; }
# Waits until every phrase is on the screen.
screen_shows() {  # screen_shows <screen name> <phrase>...
  local name=$1; shift
  local missing
  for _ in $(seq 1 30); do
    read_screen "$name"
    missing=
    for phrase in "$@"; do grep -qiF -- "$phrase" "$work/$name.txt" || missing+="\"$phrase\" "; done
    [ -z "$missing" ] && return 0
    sleep 0.5
  done
  echo "  the $name screen does not show $missing($(screen_read "$name"))"
  return 1
}
# Waits until a phrase is gone from the screen (a dialog that fades out).
screen_lacks() {  # screen_lacks <screen name> <phrase>
  for _ in $(seq 1 30); do
    read_screen "$1" && ! grep -qiF -- "$2" "$work/$1.txt" && return 0
    sleep 0.5
  done
  echo "  the $1 screen still shows \"$2\" ($(screen_read "$1"))"
  return 1
}
# Where a phrase is on the screen: "x y" of the middle of its words on one
# line; with "last", the lowest such place, else the highest; with "alone",
# where little else is on the line.
place_of() {
  /usr/bin/python3 - "$work/$1.tsv" "$2" "${3:-first}" <<'PY'
import csv, sys
want = sys.argv[2].lower().split()
mode = sys.argv[3]
lines = {}
for r in csv.DictReader(open(sys.argv[1]), delimiter="\t", quoting=csv.QUOTE_NONE):
    if r["level"] == "5" and r["text"].strip():
        lines.setdefault((r["block_num"], r["par_num"], r["line_num"]), []).append(r)
found = []
for words in lines.values():
    texts = [w["text"].lower().strip(".,:;!?") for w in words]
    for i in range(len(texts) - len(want) + 1):
        if texts[i:i + len(want)] == want:
            ws = words[i:i + len(want)]
            left = min(int(w["left"]) for w in ws); top = min(int(w["top"]) for w in ws)
            right = max(int(w["left"]) + int(w["width"]) for w in ws); bottom = max(int(w["top"]) + int(w["height"]) for w in ws)
            # The reading is at twice the size.
            found.append(((top + bottom) // 4, (left + right) // 4, len(texts)))
if mode == "alone":  # a button's words, at most a glyph beside them on their line
    found = [f for f in found if f[2] <= len(want) + 1]
if not found:
    sys.exit(1)
found.sort()
y, x, _ = found[-1] if mode == "last" else found[0]
print(x, y)
PY
}
# Presses the words on the screen, once they show.
press() {  # press <screen name> <phrase> [first|last|alone]
  local at
  for _ in $(seq 1 30); do
    if read_screen "$1" && at=$(place_of "$1" "$2" "${3:-first}"); then
      # shellcheck disable=SC2086
      xdotool mousemove $at click 1
      return 0
    fi
    sleep 0.5
  done
  echo "  \"$2\" never showed on the $1 screen ($(screen_read "$1"))"
  return 1
}
# Presses a primary button: the app's bright teal, whose dark words the
# reading above cannot tell (a dimmed one behind a dialog's backdrop is not
# bright); the highest, or with "last" the lowest. With "pill", the highest
# teal pill (at most 48 pixels tall and four times as wide as tall), such as
# the emphasised Open at a row's right end, and never a wide button beside it.
# Waits until one shows; a miss says what the screen read.
press_button() {  # press_button <screen name> [first|last|pill]
  local at mode=${2:-first}
  for _ in $(seq 1 30); do
    "$xtool" screenshot "$shots/$1.png" >/dev/null || { sleep 0.5; continue; }
    # Each teal component as "top left width height".
    at=$(convert "$shots/$1.png" -fuzz 10% -fill white -opaque '#2dd4bf' -fill black +opaque white \
           -define connected-components:verbose=true -define connected-components:area-threshold=1500 \
           -connected-components 8 null: |
         awk -v mode="$mode" '/srgb\(255,255,255\)/ {
             split($2, b, /[x+]/); split($3, c, ",")
             if (mode == "pill" && (b[2] > 48 || b[1] > 4 * b[2])) next
             print int(c[2]), int(c[1]) }' |
         sort -n | { [ "$mode" = last ] && tail -1 || head -1; } | awk '{ print $2, $1 }')
    if [ -n "$at" ]; then
      # shellcheck disable=SC2086
      xdotool mousemove $at click 1
      return 0
    fi
    sleep 0.5
  done
  local what="primary button"
  [ "$mode" = pill ] && what="teal pill"
  read_screen "$1"
  echo "  no $what showed on the $1 screen ($(screen_read "$1"))"
  return 1
}
# Waits until a picture of one colour shows on the screen (a thumbnail, say).
colour_shows() {  # colour_shows <screen name> <colour>
  local shown=0
  for _ in $(seq 1 30); do
    "$xtool" screenshot "$shots/$1.png" >/dev/null
    shown=$(convert "$shots/$1.png" -fuzz 4% -fill black +opaque "$2" -fill white -opaque "$2" -format '%[fx:int(mean*w*h)]' info:)
    [ "${shown:-0}" -gt 200 ] && return 0
    sleep 0.5
  done
  echo "  nothing of colour $2 showed on the $1 screen"
  return 1
}
# Keys to the main window, focused first.
keys() {  # keys <xdotool key name>...
  local win
  win=$(xdotool search --name "^Quelvo Desktop 2.0$" | head -1)
  [ -n "$win" ] || { echo "  the main window was not found"; return 1; }
  xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win"
  xdotool key --delay 120 "$@"
}
# Hands a file to the file chooser the window opened: its location entry
# takes the path.
choose_file() {  # choose_file <path>
  local chooser=
  for _ in $(seq 1 100); do
    chooser=$(xdotool search --onlyvisible --name "^(Open|Select|Choose|Upload).*" 2>/dev/null | head -1)
    [ -n "$chooser" ] && break
    sleep 0.1
  done
  [ -n "$chooser" ] || { echo "  no file chooser opened"; return 1; }
  xdotool windowfocus --sync "$chooser" 2>/dev/null || xdotool windowfocus "$chooser"
  xdotool key --delay 150 ctrl+l
  xdotool type --delay 40 "$1"
  sleep 0.5
  xdotool key Return
}
