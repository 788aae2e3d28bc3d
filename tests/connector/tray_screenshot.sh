#!/bin/sh
# tray_screenshot.sh SCREENSHOT_PROGRAM OUT.png CONNECTOR: on a virtual X
# display, with a tray host when one is installed, runs the tray screenshot,
# then the connector itself as a tray program for a few seconds (it must
# still run then: the tray came up). Status 77 (skipped) without xvfb-run.
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run is not installed: skipped"
  exit 77
fi
windows=$(mktemp -d /tmp/qx5_tray_XXXXXX) || exit 1
chmod 700 "$windows"
xvfb-run -a -s "-screen 0 640x300x24" sh -c '
  if command -v trayer >/dev/null 2>&1; then
    trayer --edge top --align right --widthtype pixel --width 120 --height 32 --transparent false &
    tray=$!
    sleep 1
  fi
  "$0" "$1" || exit 1
  # No address it can bind: the tray comes up without the service, and no
  # port is taken from other tests.
  QX5_WINDOW_DIR="$3" "$2" /usb /com65000 /addr=255.255.255.255 &
  connector=$!
  sleep 3
  if ! kill -0 "$connector" 2>/dev/null; then
    echo "the connector ended on the display"
    exit 1
  fi
  kill "$connector"
  [ -n "$tray" ] && kill "$tray" 2>/dev/null
  exit 0
' "$1" "$2" "$3" "$windows"
status=$?
rm -rf "$windows"
exit $status
