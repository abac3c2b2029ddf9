# shellcheck shell=bash
# shellcheck disable=SC2154 # tmp, pids and nginx_user are bench/common.sh's
# What the receiver's benchmarks share, sourced after bench/common.sh (under set -euo pipefail):
# the stand-in engine, a paired phone's token and `mirelo --serve` started with folders of its
# own, and the check that it really serves that phone.

receiver_bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# What the stand-in engine answers to GET /v1/models, relayed unchanged by both sides.
# shellcheck disable=SC2034 # used by the scripts that source this file
models_json='{"object":"list","data":[{"id":"mirelo-local","object":"model"}]}'

# Waits until a plain or TLS URL answers at all (any status), while its process lives.
wait_for_url() {
  local url=$1 pid=$2 what=$3
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || die "$what exited while starting"
    if curl -sk -o /dev/null --max-time 1 "$url"; then
      return 0
    fi
    sleep 0.1
  done
  die "$what did not answer on $url"
}

# The paired phone's bearer token and the digest the registry keeps of it: sets token and
# token_sha.
make_phone_token() {
  token=$(openssl rand -hex 32)
  token_sha=$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)
}

# Starts the stand-in engine (nginx on plain HTTP, $1 workers) in $tmp/engine on a free port:
# sets engine_port and engine_pid.
start_engine() {
  local workers=$1
  engine_port=$(free_port)
  mkdir -p "$tmp/engine"
  fill "$receiver_bench_dir/engine.nginx.conf" "$tmp/engine/nginx.conf" \
    USER="$nginx_user" DIR="$tmp/engine" ENGINE_PORT="$engine_port" ENGINE_WORKERS="$workers"
  start_nginx "$tmp/engine" "engine"
  engine_pid=${pids[-1]}
  wait_for_url "http://127.0.0.1:$engine_port/_status" "$engine_pid" "the stand-in engine"
}

# Starts `mirelo --serve` ($1) with home, data and runtime folders under $2, prepared before its
# start: a registry pairing the phone of make_phone_token and an engine link to start_engine's
# engine. No display and no system bus, so no tray and no mDNS. Sets mirelo_pid, our_port (read
# from its log), edge_dir and log_file.
start_receiver() {
  local program=$1 root=$2 home data_home line
  home="$root/home"
  data_home="$home/.local/share"
  edge_dir="$data_home/dev.pelmor.mirelo/edge"
  log_file="$data_home/dev.pelmor.mirelo/logs/mirelo.log"
  mkdir -p "$edge_dir" "$root/runtime"
  chmod 700 "$edge_dir" "$root/runtime"
  (
    umask 077
    printf '{"pc_id":"benchbench01","phones":[{"id":"bench-phone","name":"bench","token_sha256":"%s","paired_at":0}]}\n' \
      "$token_sha" >"$edge_dir/phones.json"
    printf '{"base":"http://127.0.0.1:%s/","key":"bench-engine-key"}\n' "$engine_port" >"$edge_dir/engine.json"
  )
  chmod 600 "$edge_dir/phones.json" "$edge_dir/engine.json"

  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    HOME="$home" XDG_DATA_HOME="$data_home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
    XDG_RUNTIME_DIR="$root/runtime" DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bench-bus \
    "$program" --serve >"$root/mirelo.out" 2>&1 &
  mirelo_pid=$!
  pids+=("$mirelo_pid")

  our_port=""
  for _ in $(seq 200); do
    if ! kill -0 "$mirelo_pid" 2>/dev/null; then
      cat "$root/mirelo.out" "$log_file" >&2 2>/dev/null || true
      die "the receiver exited while starting"
    fi
    line=$(grep -a '接收口开在端口 [0-9]*，证书指纹 ' "$log_file" 2>/dev/null | tail -n 1 || true)
    if [ -n "$line" ]; then
      our_port=$(sed 's/.*接收口开在端口 \([0-9]*\)，.*/\1/' <<<"$line")
      break
    fi
    sleep 0.1
  done
  [ -n "$our_port" ] || {
    cat "$log_file" >&2 2>/dev/null || true
    die "the receiver did not log its port within 20 s"
  }
}

# The side on port $1 must really serve the phone before anything is measured: its token gets
# the engine's model list, a wrong one a 401.
check_phone_served() {
  local port=$1 body code
  body=$(curl -sSk -H "Authorization: Bearer $token" -w '\n%{http_code}' "https://127.0.0.1:$port/v1/models")
  [ "$(tail -n 1 <<<"$body")" = 200 ] && [ "$(head -n 1 <<<"$body")" = "$models_json" ] ||
    die "port $port: GET /v1/models gave: $body"
  code=$(curl -sk -o /dev/null -w '%{http_code}' -H "Authorization: Bearer wrong" "https://127.0.0.1:$port/v1/models")
  [ "$code" = 401 ] || die "port $port: a wrong token gave $code, not 401"
}
