#!/usr/bin/env bash
# Starts the built program: in the tray when there is a display, otherwise the headless
# receiver, since the tray needs a desktop session.
set -euo pipefail
program=$1
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program"
fi
echo "No display found, so no tray: starting the headless receiver instead ($program --serve)." >&2
echo "Its log is in \${XDG_DATA_HOME:-~/.local/share}/dev.pelmor.mirelo/logs/mirelo.log; stop it with Ctrl+C." >&2
exec "$program" --serve
