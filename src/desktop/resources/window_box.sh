#!/usr/bin/env bash
# Runs a Windows program on the current X display and answers the message
# box it ends with, as a person would:
#
#   window_box.sh <screenshot.png> <windows wanted> <key> <program> [args...]
#
# waits (up to 90 s) until <windows wanted> top-level windows carry the
# program's title (2: the main window and its message box; 1: a box or the
# window alone), takes a screenshot of the display, presses <key> in the
# last of them (Return answers a box, alt+F4 closes a window), and waits
# (up to 30 s) for the program to end. WINDOW_BOX_WHILE_UP, when set, is a
# shell command run before the key; its result is printed as "check while
# up: ok" or "check while up: failed". Prints the windows' names and
# "exit <code>" last; the script's own status is non-zero only when the
# windows never came or the program did not end.
set -uo pipefail
shot="$1" want="$2" key="$3"
shift 3
title="Vellumar"

"$@" &
pid=$!
deadline=$((SECONDS + 90))
ids=""
while :; do
  ids="$(xdotool search --name "$title" 2>/dev/null || true)"
  [ "$(printf '%s\n' "$ids" | grep -c .)" -ge "$want" ] && break
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"; echo "ended before its windows came: exit $?"; exit 1
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "no $want windows named $title within 90 s"; kill "$pid"; exit 1
  fi
  sleep 0.2
done
for id in $ids; do echo "window: $(xdotool getwindowname "$id")"; done
# A window paints a moment after it is mapped: take screenshots (for up to
# 30 s) until the last one's left margin shows its own face rather than
# what was below it: a box's light face over the main window, anything but
# the display's black for a window alone (a dark canvas included).
box="$(printf '%s\n' $ids | tail -n 1)"
eval "$(xdotool getwindowgeometry --shell "$box")"
painted=200
[ "$want" -eq 1 ] && painted=1
deadline=$((SECONDS + 30))
while :; do
  import -window root "$shot"
  px="$(convert "$shot" -format "%[fx:int(255*p{$((X + 3)),$((Y + HEIGHT / 2))}.g)]" info: 2>/dev/null || echo 0)"
  [ "$px" -ge "$painted" ] || [ "$SECONDS" -ge "$deadline" ] && break
  sleep 0.2
done
# What the caller checks while the windows are up (the engine still runs).
if [ -n "${WINDOW_BOX_WHILE_UP:-}" ]; then
  if ! bash -c "$WINDOW_BOX_WHILE_UP"; then echo "check while up: failed"; else echo "check while up: ok"; fi
fi
xdotool key --window "$box" "$key"
deadline=$((SECONDS + 30))
while kill -0 "$pid" 2>/dev/null; do
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "still running 30 s after $key"; kill "$pid"; exit 1
  fi
  sleep 0.2
done
wait "$pid"
echo "exit $?"
