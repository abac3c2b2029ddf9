#!/usr/bin/env bash
# The LAN receiver against hostile peers, measured on 127.0.0.1 with a fresh program for each
# scenario: what a peer without a secret can make it hold in memory, whether connections that
# fall silent after their head are closed, how long a paired phone waits while large pairing
# requests are parsed, and whether the program still answers afterwards. This is a measurement:
# it reports what it sees and fails only when the set-up does not work (the stand-in engine,
# the receiver's start, the phone's first request).
#
#   bench/receiver/hostile.sh [path/to/release/mirelo]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mirelo=$(realpath "${1:-$here/../../build-bench/mirelo}")

TRAILER_BYTES=${TRAILER_BYTES:-100663296}  # 96 MiB of "a:b" trailer fields
HELD_CONNECTIONS=${HELD_CONNECTIONS:-100}
HOLD_SECONDS=${HOLD_SECONDS:-70}
ANNOUNCED_BYTES=67108864                   # the largest body the receiver takes
ARRAY_SENDERS=${ARRAY_SENDERS:-4}
ARRAY_BYTES=67108864
PROBE_INTERVAL=${PROBE_INTERVAL:-0.05}
IDLE_PROBES=${IDLE_PROBES:-40}
LONG_FIELD_BYTES=65534                     # one trailer field's value
TOKEN_BYTES=67108864                       # a pairing body that is one long JSON token
TOKEN_SENDERS=${TOKEN_SENDERS:-4}
SLOW_BODIES=${SLOW_BODIES:-20}
SLOW_FAST_BYTES=${SLOW_FAST_BYTES:-16777216}  # sent at once of each slow body, the rest slowly
SLOW_HOLD_SECONDS=${SLOW_HOLD_SECONDS:-30}

# shellcheck source=SCRIPTDIR/../common.sh
source "$here/../common.sh"
# shellcheck source=SCRIPTDIR/setup.sh
source "$here/setup.sh"

require_tools nginx curl openssl sha256sum
[ -x /usr/bin/python3 ] || die "/usr/bin/python3 is missing"
[ -x "$mirelo" ] || die "no program at $mirelo (make bench builds it)"

start_run mirelo-hostile
client=(/usr/bin/python3 "$here/hostile_client.py")

make_phone_token
# It only answers the phone's model list here.
start_engine 2

# A figure of the receiver's /proc status in KiB, empty once it has ended.
status_kib() {
  awk -v name="$1:" '$1 == name { print $2 }' "/proc/$mirelo_pid/status" 2>/dev/null || true
}

# KiB $1 above KiB $2, in MiB; "-" when either is missing.
above() {
  if [ -z "$1" ] || [ -z "$2" ]; then
    echo "-"
  else
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f MiB", (a - b) / 1024 }'
  fi
}

# One "name value" line of a client's report.
figure() {
  awk -v name="$1" '$1 == name { sub(/^[^ ]+ /, ""); print; exit }' "$2"
}

# The table, printed at the end: a scenario's title, then its figures.
rows=()
title() { rows+=("$1|$2"); }
row() { rows+=("|$1|$2"); }

# A fresh program for scenario $1 with folders of its own, serving the phone, settled; then its
# idle figures, with the high-water mark of its resident memory brought down to the idle level
# so that a peak above it belongs to the scenario.
begin_scenario() {
  local number=$1 what=$2
  echo "bench: scenario $number: $what"
  title "$number" "$what"
  row "load average (1, 5, 15 min) at the start" "$(cut -d' ' -f1-3 /proc/loadavg)"
  start_receiver "$mirelo" "$tmp/scenario-$number"
  check_phone_served "$our_port"
  sleep 1
  take_idle_figures
  row "idle: resident (VmRSS) / address space (VmSize)" \
    "$(awk -v r="$idle_rss" -v s="$(status_kib VmSize)" 'BEGIN { printf "%.1f MiB / %.1f MiB", r / 1024, s / 1024 }')"
}

take_idle_figures() {
  idle_rss=$(status_kib VmRSS)
  idle_vm_peak=$(status_kib VmPeak)
  if [ -z "$idle_rss" ] || [ -z "$idle_vm_peak" ]; then
    die "the receiver ended while idle"
  fi
  echo 5 >"/proc/$mirelo_pid/clear_refs" || die "cannot reset the receiver's peak resident memory"
}

# Whether the program lives and gives the phone its model list within 10 s.
still_serving() {
  local code
  kill -0 "$mirelo_pid" 2>/dev/null || {
    echo "no (it ended)"
    return
  }
  code=$(curl -sk -o /dev/null --max-time 10 -w '%{http_code}' -H "Authorization: Bearer $token" \
    "https://127.0.0.1:$our_port/v1/models" || true)
  if [ "$code" = 200 ]; then
    echo yes
  else
    echo "no (it lives; GET /v1/models: ${code:-no answer})"
  fi
}

# Ends the scenario's program and notes how it had ended if it did so by itself.
end_scenario() {
  local number=$1 status=0
  if kill -0 "$mirelo_pid" 2>/dev/null; then
    end_pid "$mirelo_pid"
    return
  fi
  wait "$mirelo_pid" 2>/dev/null || status=$?
  forget_pid "$mirelo_pid"
  row "how it ended" "exit status $status; $(grep -a -m 1 -e 'terminate called' -e 'what()' \
    "$tmp/scenario-$number/mirelo.out" 2>/dev/null || echo 'nothing on its output')"
}

answer_of() {
  echo "$(figure status "$1") after $(figure seconds "$1") s$(error_of "$1")"
}
error_of() {
  local error
  error=$(figure error "$1")
  [ "$error" = "-" ] || echo " ($error)"
}

# 1. Trailer fields after a chunked body, no secret needed.
begin_scenario 1 "$TRAILER_BYTES bytes of \"a:b\" trailer fields after a chunked POST /mirelo/pair"
"${client[@]}" trailers --port "$our_port" --bytes "$TRAILER_BYTES" >"$tmp/1.txt" ||
  die "the trailer peer failed"
# Long enough for the connection to be torn down and its memory handed back, if it is.
sleep 2
row "peak resident above idle (VmHWM)" "$(above "$(status_kib VmHWM)" "$idle_rss")"
row "resident afterwards above idle (VmRSS)" "$(above "$(status_kib VmRSS)" "$idle_rss")"
row "answer" "$(answer_of "$tmp/1.txt"), $(figure trailer_bytes_sent "$tmp/1.txt") trailer bytes sent"
row "alive and answering afterwards" "$(still_serving)"
end_scenario 1

# 2. Heads announcing the largest body, two bytes of it, then silence.
begin_scenario 2 "$HELD_CONNECTIONS heads announcing Content-Length: $ANNOUNCED_BYTES, 2 body bytes, then silence"
"${client[@]}" held --port "$our_port" --count "$HELD_CONNECTIONS" --announce "$ANNOUNCED_BYTES" \
  --hold "$HOLD_SECONDS" >"$tmp/2.txt" || die "the held-connections peer failed"
# Both are high-water marks, so read after the peer let go they still show the held peak.
row "peak resident above idle (VmHWM)" "$(above "$(status_kib VmHWM)" "$idle_rss")"
row "peak address space above idle (VmPeak)" "$(above "$(status_kib VmPeak)" "$idle_vm_peak")"
row "closed by the receiver after ${HOLD_SECONDS} s" \
  "$(figure closed "$tmp/2.txt") of $(figure opened "$tmp/2.txt") held ($(figure not_opened "$tmp/2.txt") could not be opened$(error_of "$tmp/2.txt"))"
row "alive and answering afterwards" "$(still_serving)"
end_scenario 2

# 3. Large pairing arrays at once, while a paired phone asks for the model list again and again
# on a connection of its own each time.
# The phone's requests of scenario $1 on the idle program (its figures in $tmp/$1-idle.txt), then
# the idle figures, then the phone asking in the background until stop_phone (in
# $tmp/$1-attack.txt).
start_phone() {
  "${client[@]}" probe --port "$our_port" --token "$token" --interval "$PROBE_INTERVAL" --count "$IDLE_PROBES" \
    >"$tmp/$1-idle.txt" || die "the phone failed"
  [ "$(figure failed "$tmp/$1-idle.txt")" = 0 ] || die "the idle receiver failed the phone: $(cat "$tmp/$1-idle.txt")"
  take_idle_figures
  "${client[@]}" probe --port "$our_port" --token "$token" --interval "$PROBE_INTERVAL" --until "$tmp/$1.stop" \
    >"$tmp/$1-attack.txt" &
  probe_pid=$!
  pids+=("$probe_pid")
}
stop_phone() {
  touch "$tmp/$1.stop"
  wait "$probe_pid" || die "the phone failed"
  forget_pid "$probe_pid"
}

# $1 pairing peers with bodies of kind $2 and $3 bytes that start sending at the same moment, each
# reporting to $4-N.txt; returns when all are answered.
pair_at_once() {
  local count=$1 kind=$2 bytes=$3 out=$4 start_at senders=() pid
  start_at=$(awk -v now="$(date +%s.%N)" 'BEGIN { printf "%.3f", now + 2 }')
  for i in $(seq "$count"); do
    "${client[@]}" pair --port "$our_port" --kind "$kind" --bytes "$bytes" --start-at "$start_at" \
      >"$out-$i.txt" &
    senders+=("$!")
    pids+=("$!")
  done
  for pid in "${senders[@]}"; do
    wait "$pid" || die "a pairing peer failed"
    forget_pid "$pid"
  done
}

begin_scenario 3 "$ARRAY_SENDERS JSON arrays of $ARRAY_BYTES bytes at once on POST /mirelo/pair"
start_phone 3
sleep 1
pair_at_once "$ARRAY_SENDERS" array "$ARRAY_BYTES" "$tmp/3-array"
stop_phone 3

latency_of() {
  echo "median $(figure median_ms "$1") ms, max $(figure max_ms "$1") ms ($(figure answered "$1") answered, $(figure failed "$1") failed)"
}
latency_ratio() {
  local during without
  during=$(figure "$1" "$tmp/3-attack.txt")
  without=$(figure "$1" "$tmp/3-idle.txt")
  if [ "$during" = "-" ] || [ "$without" = "-" ]; then
    echo "${1%_ms} -"
  else
    awk -v a="$during" -v b="$without" -v name="${1%_ms}" 'BEGIN { printf "%s %.1f", name, a / b }'
  fi
}
answers=()
for i in $(seq "$ARRAY_SENDERS"); do
  answers+=("$(answer_of "$tmp/3-array-$i.txt")")
done
row "peak resident above idle (VmHWM)" "$(above "$(status_kib VmHWM)" "$idle_rss")"
row "phone's GET /v1/models during the arrays" "$(latency_of "$tmp/3-attack.txt")"
row "phone's GET /v1/models without them" "$(latency_of "$tmp/3-idle.txt")"
row "ratio during / without" "$(latency_ratio median_ms), $(latency_ratio max_ms)"
joined=$(printf '%s; ' "${answers[@]}")
row "answers to the arrays" "${joined%; }"
row "alive and answering afterwards" "$(still_serving)"
end_scenario 3

# 4. One trailer field too long for the field table; only whether the program survives it.
begin_scenario 4 "one trailer field with a $LONG_FIELD_BYTES-byte value after a chunked POST /mirelo/pair"
"${client[@]}" trailers --port "$our_port" --field-bytes "$LONG_FIELD_BYTES" --timeout 30 >"$tmp/4.txt" ||
  die "the trailer peer failed"
sleep 1
row "answer" "$(answer_of "$tmp/4.txt")"
row "survives (alive and answering afterwards)" "$(still_serving)"
end_scenario 4

# CPU seconds the receiver has used so far.
receiver_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$mirelo_pid/stat" 2>/dev/null || echo 0
}

# 5. Pairing bodies of the largest size that are one JSON token each: a number, a string with a
# bad byte at its end, a string of \u0041 escapes; one at a time, then four numbers at once.
begin_scenario 5 "POST /mirelo/pair bodies of $TOKEN_BYTES bytes, each one JSON token"
for kind in number bad-byte escapes; do
  take_idle_figures
  cpu_before=$(receiver_cpu)
  "${client[@]}" pair --port "$our_port" --kind "$kind" --bytes "$TOKEN_BYTES" >"$tmp/5-$kind.txt" ||
    die "the pairing peer failed"
  row "$kind: peak resident above idle (VmHWM)" "$(above "$(status_kib VmHWM)" "$idle_rss")"
  row "$kind: answer" "$(answer_of "$tmp/5-$kind.txt"), $(figure answer_bytes "$tmp/5-$kind.txt") bytes, $(awk -v a="$(receiver_cpu)" -v b="$cpu_before" 'BEGIN { printf "%.2f", a - b }') CPU s"
done
take_idle_figures
cpu_before=$(receiver_cpu)
pair_at_once "$TOKEN_SENDERS" number "$TOKEN_BYTES" "$tmp/5-four"
answers=()
for i in $(seq "$TOKEN_SENDERS"); do
  answers+=("$(figure status "$tmp/5-four-$i.txt")")
done
row "$TOKEN_SENDERS numbers at once: peak resident above idle" "$(above "$(status_kib VmHWM)" "$idle_rss")"
row "$TOKEN_SENDERS numbers at once: statuses, CPU" "${answers[*]}, $(awk -v a="$(receiver_cpu)" -v b="$cpu_before" 'BEGIN { printf "%.2f", a - b }') CPU s"
row "alive and answering afterwards" "$(still_serving)"
end_scenario 5

# 6. Slow unpaired bodies held open while a paired phone asks for the model list.
begin_scenario 6 "$SLOW_BODIES pairing bodies: $SLOW_FAST_BYTES bytes at once, then slowly for $SLOW_HOLD_SECONDS s"
start_phone 6
"${client[@]}" slow-bodies --port "$our_port" --count "$SLOW_BODIES" --announce 66060288 --fast "$SLOW_FAST_BYTES" \
  --hold "$SLOW_HOLD_SECONDS" >"$tmp/6.txt" || die "the slow-bodies peer failed"
stop_phone 6
row "peak resident above idle (VmHWM)" "$(above "$(status_kib VmHWM)" "$idle_rss")"
row "refused as over the limit" "$(figure refused "$tmp/6.txt") of $(figure opened "$tmp/6.txt")"
row "phone's GET /v1/models during the bodies" "$(latency_of "$tmp/6-attack.txt")"
row "phone's GET /v1/models without them" "$(latency_of "$tmp/6-idle.txt")"
row "alive and answering afterwards" "$(still_serving)"
end_scenario 6

echo
echo "The receiver against hostile peers: $mirelo, a fresh program per scenario"
echo "(peaks and what stays are measured against the program's own idle figures)"
for line in "${rows[@]}"; do
  IFS='|' read -r number name value <<<"$line"
  if [ -n "$number" ]; then
    printf '\n%s  %s\n' "$number" "$name"
  else
    printf '   %-50s %s\n' "$name" "$value"
  fi
done
