#!/bin/sh
# tray_screenshot.sh PROGRAM OUT.png: runs the tray screenshot on a virtual X
# display, with a tray host when one is installed. Status 77 (skipped) when
# there is no xvfb-run.
program=$1
out=$2
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run is not installed: skipped"
  exit 77
fi
exec xvfb-run -a -s "-screen 0 640x300x24" sh -c '
  if command -v trayer >/dev/null 2>&1; then
    trayer --edge top --align right --widthtype pixel --width 120 --height 32 --transparent false &
    tray=$!
    sleep 1
  fi
  "$0" "$1"
  status=$?
  [ -n "$tray" ] && kill "$tray" 2>/dev/null
  exit $status
' "$program" "$out"
