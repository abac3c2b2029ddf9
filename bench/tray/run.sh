#!/usr/bin/env bash
# The tray program's footprint at rest on a desktop of the run's own (Xvfb with trayer as the
# tray host): resident memory, threads, CPU time and wake-ups over a span at rest, in four
# states: in the tray with the window never opened, with the window open (the tray program
# and the window's own process), with the window open and its pairing code's countdown
# running, and after it was closed. The reference is a bare Qt tray icon with a menu (tray_floor) measured the same way
# in the same run: what any Qt program in the tray costs here.
# A missed target is reported, not an error. It fails only when the set-up does not work.
#
#   bench/tray/run.sh [path/to/release/mirelo] [path/to/tray_floor]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
program=$(realpath "${1:-$here/../../build-bench/mirelo}")
floor=$(realpath "${2:-$here/../../build-bench/bench/tray/tray_floor}")

MEASURE_SECONDS=${MEASURE_SECONDS:-60}
SETTLE_SECONDS=${SETTLE_SECONDS:-5}
RSS_TARGET_MIB=60          # in the tray before the window opens and after it closed, at most
CLOSED_RATIO=1.2           # after the window closed, at most this times the never-opened figure
OPEN_TARGET_MIB=239        # the tray program and the window's process together, window open
COUNTDOWN_WAKEUP_RATIO=2   # the window with a running countdown, at most this x the window without
WAKEUP_MARGIN_PER_S=0.1    # at rest in the tray, at most the floor's plus this

# shellcheck source=SCRIPTDIR/../common.sh
source "$here/../common.sh"

require_tools Xvfb trayer xdotool python3 dbus-daemon
[ -x "$program" ] || die "no program at $program (make bench builds it)"
[ -x "$floor" ] || die "no tray_floor at $floor (make bench builds it)"

start_run mirelo-tray-bench
footprint() { python3 "$here/footprint.py" "$@"; }
value() { sed -n "s/^values .*\b$2=\([^ ]*\).*/\1/p" <<<"$1"; }

# Waits up to 10 s for a server this script started to show it is up by a file (until
# `test OP FILE` holds), or fails with the server's own output.
await_server() {
  local name=$1 op=$2 file=$3 output=$4
  for _ in $(seq 100); do
    test "$op" "$file" && return 0
    sleep 0.1
  done
  die "$name did not start: $(cat "$output")"
}

# 1. The desktop: Xvfb picks a free display and writes its number to descriptor 3.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
pids+=($!)
await_server Xvfb -s "$tmp/display" "$tmp/xvfb.log"
export DISPLAY=":$(head -n1 "$tmp/display")"
trayer --edge top --align right --widthtype request >/dev/null 2>&1 &
pids+=($!)
sleep 1

# The program's system bus: one of the run's own, where no Avahi daemon ever appears (it
# starts no service on request), so that the program waits for one on the bus without a timer,
# as it does on a desktop whose daemon is stopped, and never announces itself on the machine's
# network. Without any bus it would try to reach one every 5 s, which is not rest.
cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$tmp/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$tmp/bus.conf" --nofork --nopidfile >"$tmp/bus.log" 2>&1 &
pids+=($!)
await_server "the run's system bus" -S "$tmp/bus" "$tmp/bus.log"

# The program's user: its own folders, that bus, no session bus (libdbus would launch one for
# the display, a process this script did not start), and a proxy on a closed loopback port so
# that its update check at start fails at once without leaving the machine.
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
program_env=(
  env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u HTTPS_PROXY -u ALL_PROXY -u all_proxy -u no_proxy -u NO_PROXY
  HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run"
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/bus"
  DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/mirelo-bench-session-bus https_proxy="http://127.0.0.1:$(free_port)"
)
# The page is driven as a user would click it, over the web view's DevTools port (loopback);
# the port is open in every state with a window, so they compare alike.
devtools="127.0.0.1:$(free_port)"
program_env+=(QTWEBENGINE_REMOTE_DEBUGGING="$devtools")
# The web view refuses to run as root with its sandbox on, and only the user may turn it off.
[ "$(id -u)" -ne 0 ] || program_env+=(QTWEBENGINE_DISABLE_SANDBOX=1)
log=$tmp/data/dev.pelmor.mirelo/logs/mirelo.log

wait_for() {
  local what=$1 check=$2
  for _ in $(seq 300); do
    eval "$check" && return 0
    sleep 0.1
  done
  die "$what did not happen within 30 s"
}
# Top-level and shown: the tray icon and an open menu carry the name too.
windows() { xdotool search --onlyvisible --maxdepth 1 --name '^岚栖$' 2>/dev/null || true; }

# 2. The reference.
"$floor" >"$tmp/floor.out" 2>&1 &
floor_pid=$!
pids+=("$floor_pid")
sleep "$SETTLE_SECONDS"
kill -0 "$floor_pid" 2>/dev/null || die "tray_floor exited: $(cat "$tmp/floor.out")"
echo "bench: measuring each state over $MEASURE_SECONDS s after $SETTLE_SECONDS s to settle"
floor_figures=$(footprint "$floor_pid" "$MEASURE_SECONDS" "a bare Qt tray icon (reference)")
echo "$floor_figures" | grep -v '^values '
end_pid "$floor_pid"

# 3. The program in the tray, its window never opened. It is at rest once its receiver is
# up and its update check at start has failed.
"${program_env[@]}" "$program" >"$tmp/program.out" 2>&1 &
program_pid=$!
pids+=("$program_pid")
wait_for "the receiver's start" "grep -q '接收口开在端口' '$log' 2>/dev/null"
wait_for "the update check at start" "grep -q '定时检查失败' '$log' 2>/dev/null"
! grep -q '系统总线连不上' "$log" || die "the program could not use the run's system bus: $(grep '系统总线连不上' "$log")"
sleep "$SETTLE_SECONDS"
tray_figures=$(footprint "$program_pid" "$MEASURE_SECONDS" "in the tray, window never opened")
echo "$tray_figures" | grep -v '^values '

# 4. A second launch hands over to the running program, which opens its window.
"${program_env[@]}" "$program" >>"$tmp/program.out" 2>&1
wait_for "the window" '[ -n "$(windows)" ]'
sleep $((SETTLE_SECONDS * 2))
open_figures=$(footprint "$program_pid" "$MEASURE_SECONDS" "window open")
echo "$open_figures" | grep -v '^values '

# 5. The pairing code shown and in view, its countdown running (it runs for ten minutes).
hint=$(python3 "$here/page_click.py" "http://$devtools" "#show-qr" "#qr-hint") ||
  die "the pairing code did not show in view after a click on its button"
case $hint in
  *后失效。) ;;
  *) die "no countdown after a click on the pairing button: $hint" ;;
esac
sleep "$SETTLE_SECONDS"
countdown_figures=$(footprint "$program_pid" "$MEASURE_SECONDS" "window open, pairing countdown running")
echo "$countdown_figures" | grep -v '^values '

# 6. Closed as a window manager's close button would.
for window in $(windows); do
  python3 "$here/../../tests/support/close_window.py" "$window"
done
wait_for "the window to close" '[ -z "$(windows)" ]'
sleep $((SETTLE_SECONDS * 2))
closed_figures=$(footprint "$program_pid" "$MEASURE_SECONDS" "window closed again")
echo "$closed_figures" | grep -v '^values '

# 7. The figures against their targets.
# $1 is an awk condition over numbers only.
verdict() { awk "BEGIN { exit !($1) }" && echo "met" || echo "MISSED"; }
tray_rss=$(value "$tray_figures" rss_mib)
floor_rss=$(value "$floor_figures" rss_mib)
tray_wakeups=$(value "$tray_figures" wakeups_per_s)
floor_wakeups=$(value "$floor_figures" wakeups_per_s)
renderer=$(value "$tray_figures" renderer_threads)
echo
echo "bench: in the tray before the window opens:"
echo "  resident $tray_rss MiB = $(awk -v a="$tray_rss" -v b="$floor_rss" 'BEGIN { printf "%.2f", a / b }') x the bare tray icon's $floor_rss MiB;" \
  "target under $RSS_TARGET_MIB MiB: $(verdict "$tray_rss < $RSS_TARGET_MIB")"
echo "  threads $(value "$tray_figures" threads) (the bare tray icon: $(value "$floor_figures" threads));" \
  "renderer threads $renderer, target none: $(verdict "$renderer == 0")"
echo "  web engine library mapped: $(value "$tray_figures" web_engine_mapped) (1 = yes)"
echo "  wake-ups $tray_wakeups/s (the bare tray icon: $floor_wakeups/s), target at most $WAKEUP_MARGIN_PER_S/s more:" \
  "$(verdict "$tray_wakeups <= $floor_wakeups + $WAKEUP_MARGIN_PER_S")"
echo "  CPU $(value "$tray_figures" cpu_s) s over $MEASURE_SECONDS s (the bare tray icon: $(value "$floor_figures" cpu_s) s)"
open_both=$(value "$open_figures" both_rss_mib)
closed_rss=$(value "$closed_figures" rss_mib)
echo "bench: window open: the tray program resident $(value "$open_figures" rss_mib) MiB, threads $(value "$open_figures" threads)," \
  "CPU $(value "$open_figures" cpu_s) s, $(value "$open_figures" wakeups_per_s) wake-ups/s;" \
  "the window's process resident $(value "$open_figures" window_rss_mib) MiB"
echo "  the two together $open_both MiB, target at most $OPEN_TARGET_MIB MiB: $(verdict "$open_both <= $OPEN_TARGET_MIB")"
# The program and its helpers (the page's renderer among them) together.
all_wakeups() { awk -v a="$(value "$1" wakeups_per_s)" -v b="$(value "$1" helper_wakeups_per_s)" 'BEGIN { printf "%.2f", a + b }'; }
open_all=$(all_wakeups "$open_figures")
countdown_all=$(all_wakeups "$countdown_figures")
echo "bench: window open with the pairing countdown running: resident $(value "$countdown_figures" rss_mib) MiB," \
  "CPU $(value "$countdown_figures" cpu_s) s + $(value "$countdown_figures" helper_cpu_s) s in helpers;" \
  "wake-ups with the helpers' $countdown_all/s against $open_all/s without the countdown" \
  "($(awk -v a="$countdown_all" -v b="$open_all" 'BEGIN { printf "%.2f", a / b }') x), target at most ${COUNTDOWN_WAKEUP_RATIO} x:" \
  "$(verdict "$countdown_all <= $COUNTDOWN_WAKEUP_RATIO * $open_all")"
echo "bench: window closed again: resident $closed_rss MiB, threads $(value "$closed_figures" threads)," \
  "CPU $(value "$closed_figures" cpu_s) s, $(value "$closed_figures" wakeups_per_s) wake-ups/s;" \
  "window processes left $(value "$closed_figures" window_processes)"
echo "  $(awk -v a="$closed_rss" -v b="$tray_rss" 'BEGIN { printf "%.2f", a / b }') x the never-opened figure," \
  "target at most $CLOSED_RATIO x and under $RSS_TARGET_MIB MiB:" \
  "$(verdict "$closed_rss <= $tray_rss * $CLOSED_RATIO && $closed_rss < $RSS_TARGET_MIB")"
