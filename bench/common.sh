# shellcheck shell=bash
# What the benchmarks share, sourced by the scripts in bench/*/ (under set -euo pipefail): failing,
# the temporary folder and the processes a run starts, ports, templates and nginx.

die() {
  echo "bench: FAILED: $*" >&2
  exit 1
}

require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || die "$tool is missing (make bench installs it)"
  done
}

# Makes the run's private folder $tmp and the list $pids of what it starts: at exit each of
# those is sent SIGTERM, killed after 5 s if still there, and the folder is removed.
start_run() {
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  pids=()
  trap stop_all EXIT
  trap 'exit 130' INT TERM
}

stop_all() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    reap_pid "$pid"
  done
  rm -rf "$tmp"
}

# Gives a process that was asked to end 5 s to do so, then kills it, and waits for it.
reap_pid() {
  local pid=$1
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Drops a process that has ended and been waited for from $pids, so that the exit never signals
# a number the system may since have given to someone else's process.
forget_pid() {
  local gone=$1 kept=() pid
  for pid in "${pids[@]}"; do
    [ "$pid" = "$gone" ] || kept+=("$pid")
  done
  pids=("${kept[@]}")
}

# Ends one process of $pids before the run ends, as stop_all would, and forgets it.
end_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || true
  reap_pid "$pid"
  forget_pid "$pid"
}

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Fills the @NAME@ placeholders of a template; values never contain "|".
fill() {
  local template=$1 out=$2
  shift 2
  local script=() pair
  for pair in "$@"; do
    script+=(-e "s|@${pair%%=*}@|${pair#*=}|g")
  done
  sed "${script[@]}" "$template" >"$out"
}

# nginx run as root would hand its workers to "nobody", who cannot enter the private temp folder.
# shellcheck disable=SC2034 # used by the scripts that source this file
nginx_user=""
# shellcheck disable=SC2034
if [ "$(id -u)" -eq 0 ]; then
  nginx_user="user root root;"
fi

# Starts nginx on the nginx.conf in folder $1, its logs beside it; its PID is ${pids[-1]}.
# $2, when given, names it in the failure.
start_nginx() {
  local dir=$1 what=${2:+$2: }
  nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" -t -q || die "${what}nginx refused its configuration"
  nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/stdout.log" 2>&1 &
  pids+=("$!")
}
