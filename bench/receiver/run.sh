#!/usr/bin/env bash
# The LAN receiver against nginx doing the same job, measured in one run on 127.0.0.1:
# requests per second over keep-alive TLS (GET /v1/models) and the time to forward a 64 MiB
# upload (POST /v1/audio/transcriptions). Both forward to the same stand-in engine (nginx on
# plain HTTP). A missed target is reported, not an error: this is a measurement. It fails only
# when the set-up does not work or an answer is not a 200.
#
#   bench/receiver/run.sh [path/to/release/mirelo]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mirelo=$(realpath "${1:-$here/../../build-bench/mirelo}")

# Shared by both sides so the figures compare like with like.
WRK_THREADS=${WRK_THREADS:-4}
WRK_CONNECTIONS=${WRK_CONNECTIONS:-64}
WRK_SECONDS=${WRK_SECONDS:-10}
WARMUP_SECONDS=${WARMUP_SECONDS:-2}
UPLOAD_RUNS=${UPLOAD_RUNS:-5}
UPLOAD_BYTES=67108864
RPS_TARGET=1.0   # ours / nginx, at least
TIME_TARGET=1.1  # ours / nginx, at most

# shellcheck source=SCRIPTDIR/../common.sh
source "$here/../common.sh"
# shellcheck source=SCRIPTDIR/setup.sh
source "$here/setup.sh"

require_tools nginx wrk curl openssl sha256sum
[ -x "$mirelo" ] || die "no program at $mirelo (make bench builds it)"

start_run mirelo-bench

# Total CPU seconds of a process and all its children (nginx's workers, the receiver's threads).
cpu_seconds() {
  local ticks=0 pid
  for pid in "$1" $(cat "/proc/$1/task/"*/children 2>/dev/null); do
    if [ -r "/proc/$pid/stat" ]; then
      # utime and stime are fields 14 and 15; the name (field 2) holds no blanks here.
      ticks=$((ticks + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    fi
  done
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }'
}

# Connections the engine has accepted so far, not counting the one that asks.
engine_accepts() {
  curl -s "http://127.0.0.1:$engine_port/_status" | awk 'NR == 3 { print $1 - 1 }'
}

make_phone_token

# 1. The stand-in engine, sized by the machine so that it never limits either side.
start_engine "$((($(nproc) + 1) / 2))"

# The engine must take in the whole upload before it answers, or the 64 MiB figure would time
# an early answer: 8 MiB sent at 16 MB/s cannot be answered in under half a second.
head -c 8388608 /dev/urandom >"$tmp/probe.bin"
probe=$(curl -sS -o "$tmp/probe.out" -w '%{http_code} %{time_total} %{size_upload}' --limit-rate 16M \
  --data-binary @"$tmp/probe.bin" -H 'Content-Type: application/octet-stream' \
  "http://127.0.0.1:$engine_port/v1/audio/transcriptions")
read -r probe_code probe_time probe_sent <<<"$probe"
[ "$probe_code" = 200 ] && [ "$(cat "$tmp/probe.out")" = '{"text":"ok"}' ] || die "engine upload answered $probe_code"
[ "$probe_sent" = 8388608 ] || die "engine answered after $probe_sent of 8388608 bytes"
awk -v t="$probe_time" 'BEGIN { exit !(t >= 0.45) }' || die "engine answered a throttled upload in $probe_time s: it does not wait for the body"
rm -f "$tmp/probe.bin" "$tmp/probe.out"

# 2. The receiver, with a data folder prepared before its start. The reference gets as many
# workers as the receiver has connection loops (its threads named so).
start_receiver "$mirelo" "$tmp"
workers=$(grep -lx mirelo-conn /proc/"$mirelo_pid"/task/*/comm | wc -l)
[ "$workers" -gt 0 ] || die "the receiver has no thread named mirelo-conn"

# 3. The reference, with the receiver's own certificate and key.
ref_port=$(free_port)
mkdir -p "$tmp/reference"
openssl x509 -inform DER -in "$edge_dir/cert.der" -out "$tmp/reference/cert.pem"
openssl pkey -inform DER -in "$edge_dir/key.der" -out "$tmp/reference/key.pem"
fill "$here/reference.nginx.conf" "$tmp/reference/nginx.conf" \
  USER="$nginx_user" DIR="$tmp/reference" PORT="$ref_port" ENGINE_PORT="$engine_port" WORKERS="$workers" TOKEN="$token"
start_nginx "$tmp/reference" "reference"
ref_pid=${pids[-1]}
wait_for_url "https://127.0.0.1:$ref_port/" "$ref_pid" "the reference nginx"

# Both sides must really do the job before they are timed.
for side in "$our_port" "$ref_port"; do
  check_phone_served "$side"
done

# 4. Requests per second over keep-alive TLS.
run_wrk() {
  local port=$1 seconds=$2 out=$3
  wrk -t"$WRK_THREADS" -c"$WRK_CONNECTIONS" -d"${seconds}s" -H "Authorization: Bearer $token" \
    "https://127.0.0.1:$port/v1/models" >"$out" 2>&1 || die "wrk failed on port $port: $(cat "$out")"
  if grep -q 'Non-2xx' "$out"; then
    cat "$out" >&2
    die "port $port answered something other than 200 under load"
  fi
  grep -q 'Requests/sec' "$out" || die "wrk printed no rate for port $port: $(cat "$out")"
}
rps_of() { awk '/^Requests\/sec:/ { print $2 }' "$1"; }
socket_errors_of() { grep 'Socket errors' "$1" || echo "none"; }

echo "bench: receiver on $our_port, nginx reference on $ref_port, engine on $engine_port; $workers workers each"
run_wrk "$our_port" "$WARMUP_SECONDS" "$tmp/warm-ours.txt"
run_wrk "$ref_port" "$WARMUP_SECONDS" "$tmp/warm-ref.txt"

measure_rps() {
  local port=$1 pid=$2 out=$3 cpu_before accepts_before
  cpu_before=$(cpu_seconds "$pid")
  accepts_before=$(engine_accepts)
  run_wrk "$port" "$WRK_SECONDS" "$out"
  echo "$(rps_of "$out") $(awk -v a="$(cpu_seconds "$pid")" -v b="$cpu_before" 'BEGIN { printf "%.2f", a - b }') $(($(engine_accepts) - accepts_before))"
}
read -r our_rps our_cpu our_conns <<<"$(measure_rps "$our_port" "$mirelo_pid" "$tmp/wrk-ours.txt")"
read -r ref_rps ref_cpu ref_conns <<<"$(measure_rps "$ref_port" "$ref_pid" "$tmp/wrk-ref.txt")"

# 5. The 64 MiB upload, sides taking turns so that drift in the machine's load hits both.
head -c "$UPLOAD_BYTES" /dev/urandom >"$tmp/upload.bin"
upload_once() {
  local port=$1 result code seconds sent
  result=$(curl -sS -k -o "$tmp/upload.out" -w '%{http_code} %{time_total} %{size_upload}' \
    --data-binary @"$tmp/upload.bin" -H 'Content-Type: application/octet-stream' \
    -H "Authorization: Bearer $token" "https://127.0.0.1:$port/v1/audio/transcriptions") ||
    die "curl failed uploading to port $port"
  read -r code seconds sent <<<"$result"
  [ "$code" = 200 ] || die "port $port answered the upload with $code: $(head -c 300 "$tmp/upload.out")"
  [ "$(cat "$tmp/upload.out")" = '{"text":"ok"}' ] || die "port $port relayed: $(head -c 300 "$tmp/upload.out")"
  [ "$sent" = "$UPLOAD_BYTES" ] || die "port $port answered after $sent of $UPLOAD_BYTES bytes"
  echo "$seconds"
}
upload_once "$our_port" >/dev/null
upload_once "$ref_port" >/dev/null
our_times=()
ref_times=()
for _ in $(seq "$UPLOAD_RUNS"); do
  our_times+=("$(upload_once "$our_port")")
  ref_times+=("$(upload_once "$ref_port")")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
our_time=$(median "${our_times[@]}")
ref_time=$(median "${ref_times[@]}")
our_rss_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$mirelo_pid/status")

# 6. The figures.
rps_ratio=$(awk -v a="$our_rps" -v b="$ref_rps" 'BEGIN { printf "%.3f", a / b }')
time_ratio=$(awk -v a="$our_time" -v b="$ref_time" 'BEGIN { printf "%.3f", a / b }')
rps_verdict=$(awk -v r="$rps_ratio" -v t="$RPS_TARGET" 'BEGIN { print (r >= t) ? "met" : "MISSED" }')
time_verdict=$(awk -v r="$time_ratio" -v t="$TIME_TARGET" 'BEGIN { print (r <= t) ? "met" : "MISSED" }')

echo
echo "GET /v1/models, wrk -t$WRK_THREADS -c$WRK_CONNECTIONS -d${WRK_SECONDS}s over keep-alive TLS"
printf '  %-9s %12s req/s   %7s CPU s   %5s new engine connections   socket errors: %s\n' \
  receiver "$our_rps" "$our_cpu" "$our_conns" "$(socket_errors_of "$tmp/wrk-ours.txt")"
printf '  %-9s %12s req/s   %7s CPU s   %5s new engine connections   socket errors: %s\n' \
  nginx "$ref_rps" "$ref_cpu" "$ref_conns" "$(socket_errors_of "$tmp/wrk-ref.txt")"
printf '  ratio receiver/nginx %.3f   target >= %s   %s\n' "$rps_ratio" "$RPS_TARGET" "$rps_verdict"
echo
echo "POST /v1/audio/transcriptions, $UPLOAD_BYTES random bytes, median of $UPLOAD_RUNS"
printf '  %-9s %8.3f s   (runs: %s)\n' receiver "$our_time" "${our_times[*]}"
printf '  %-9s %8.3f s   (runs: %s)\n' nginx "$ref_time" "${ref_times[*]}"
printf '  ratio receiver/nginx %.3f   target <= %s   %s\n' "$time_ratio" "$TIME_TARGET" "$time_verdict"
echo
echo "receiver peak resident memory: $((our_rss_kib / 1024)) MiB"
