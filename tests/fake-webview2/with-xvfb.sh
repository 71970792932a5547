#!/bin/sh
# Runs a Windows test program under Wine with an X server of its own (Xvfb, 1920x1080), so that
# the windows it makes are real, and stops the server afterwards. DISPLAY must be set when Wine
# starts the program: Wine's X11 driver reads it from the Unix environment, not from a Windows
# environment that a parent program sets up.
set -u
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; rm -f "$display_file"' EXIT

# Xvfb writes its display number once it accepts clients.
tries=0
while [ ! -s "$display_file" ]; do
  if ! kill -0 "$xvfb_pid" 2>/dev/null || [ "$tries" -ge 200 ]; then
    echo "with-xvfb.sh: Xvfb did not start" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.05
done

DISPLAY=":$(head -n 1 "$display_file")" WINEDEBUG="${WINEDEBUG:--all}" \
  "$(dirname "$0")/../run-under-wine.sh" "$@"
