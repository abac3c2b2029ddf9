#!/usr/bin/env bash
# Starts the built program: in the tray when there is a display, otherwise the headless
# receiver, since the tray needs a desktop session.
set -euo pipefail
program=$1
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  if [ "$(id -u)" -eq 0 ] && [ -z "${QTWEBENGINE_DISABLE_SANDBOX:-}" ]; then
    # Chromium cannot run its sandbox as root; the program leaves that decision to whoever
    # starts it, and for this developer run it is made here.
    echo "Running as root: the window's web view runs without its sandbox (QTWEBENGINE_DISABLE_SANDBOX=1)." >&2
    export QTWEBENGINE_DISABLE_SANDBOX=1
  fi
  exec "$program"
fi
echo "No display found, so no tray: starting the headless receiver instead ($program --serve)." >&2
echo "Its log is in \${XDG_DATA_HOME:-~/.local/share}/dev.pelmor.mirelo/logs/mirelo.log; stop it with Ctrl+C." >&2
exec "$program" --serve
