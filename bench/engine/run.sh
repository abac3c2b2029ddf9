#!/usr/bin/env bash
# The engine installation's two heavy steps against the everyday tools doing the same job,
# measured in one run on 127.0.0.1:
#   - a verified 200 MB download from nginx: download_file against
#     `curl -s -o FILE URL && sha256sum FILE`;
#   - unpacking a model tar.bz2 of about 160 MB: unpack_model_archive against `tar xjf`.
# A missed target is reported, not an error: this is a measurement. It fails only when the
# set-up does not work or a side did not produce what it should.
#
#   bench/engine/run.sh [path/to/release/engine_bench]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench=$(realpath "${1:-$here/../../build-bench/bench/engine/engine_bench}")

DOWNLOAD_RUNS=${DOWNLOAD_RUNS:-5}
UNPACK_RUNS=${UNPACK_RUNS:-3}
DOWNLOAD_BYTES=200000000
DOWNLOAD_TARGET=1.05  # ours / curl + sha256sum, at most
UNPACK_TARGET=1.05    # ours / tar, at most

# shellcheck source=SCRIPTDIR/../common.sh
source "$here/../common.sh"

require_tools nginx curl sha256sum openssl tar bzip2 python3
[ -x "$bench" ] || die "no program at $bench (make bench builds it)"

start_run mirelo-engine-bench

now() { date +%s.%N; }
elapsed_since() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.6f", a - b }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Each timed run starts with no dirty pages left over from the run before, so that neither side
# pays for the other's writes.
settle() { sync; }

# 1. The download server, with the file already in the page cache for both sides alike.
port=$(free_port)
mkdir -p "$tmp/nginx/www"
head -c "$DOWNLOAD_BYTES" /dev/urandom >"$tmp/nginx/www/model.bin"
file_sha=$(sha256sum "$tmp/nginx/www/model.bin" | cut -d' ' -f1)
url="http://127.0.0.1:$port/model.bin"
fill "$here/files.nginx.conf" "$tmp/nginx/nginx.conf" USER="$nginx_user" DIR="$tmp/nginx" PORT="$port"
start_nginx "$tmp/nginx"
nginx_pid=${pids[-1]}
for _ in $(seq 100); do
  kill -0 "$nginx_pid" 2>/dev/null || die "nginx exited while starting: $(cat "$tmp/nginx/error.log")"
  if curl -s -o /dev/null --max-time 1 -r 0-0 "$url"; then
    break
  fi
  sleep 0.1
done
curl -s -o /dev/null --max-time 1 -r 0-0 "$url" || die "nginx did not answer on $url"

# 2. The download, sides taking turns. Both end with the whole file on disk and its digest
# checked; each lands in a fresh empty folder, which is removed again after the check.
download_ours() {
  local dir=$tmp/dl-ours start seconds inner
  rm -rf "$dir" && mkdir "$dir"
  settle
  start=$(now)
  inner=$("$bench" download "$url" "$file_sha" "$DOWNLOAD_BYTES" "$dir") || die "our download failed"
  seconds=$(elapsed_since "$start")
  cmp -s "$dir/model.bin" "$tmp/nginx/www/model.bin" || die "our download left a different file"
  [ "$(ls -A "$dir")" = model.bin ] || die "our download left more than the file: $(ls -A "$dir")"
  rm -rf "$dir"
  echo "$seconds $inner"
}
download_reference() {
  local dir=$tmp/dl-ref start seconds digest
  rm -rf "$dir" && mkdir "$dir"
  settle
  start=$(now)
  digest=$(curl -s -o "$dir/model.bin" "$url" && sha256sum "$dir/model.bin") || die "curl failed"
  seconds=$(elapsed_since "$start")
  [ "${digest%% *}" = "$file_sha" ] || die "curl's file has the digest ${digest%% *}"
  cmp -s "$dir/model.bin" "$tmp/nginx/www/model.bin" || die "curl left a different file"
  rm -rf "$dir"
  echo "$seconds"
}

# Not the reference, shown beside it: coreutils' sha256sum does without the CPU's SHA
# instructions that OpenSSL (and so our digest) uses, which makes the reference slow to hash.
# The same download hashed by openssl is what a fast verifier costs.
download_openssl() {
  local dir=$tmp/dl-ossl start seconds digest
  rm -rf "$dir" && mkdir "$dir"
  settle
  start=$(now)
  digest=$(curl -s -o "$dir/model.bin" "$url" && openssl dgst -sha256 -r "$dir/model.bin") || die "curl + openssl failed"
  seconds=$(elapsed_since "$start")
  [ "${digest%% *}" = "$file_sha" ] || die "openssl gave the digest ${digest%% *}"
  rm -rf "$dir"
  echo "$seconds"
}

echo "bench: nginx on $port serving $DOWNLOAD_BYTES random bytes; $DOWNLOAD_RUNS runs a side"
download_ours >/dev/null
download_reference >/dev/null
dl_ours=()
dl_inner=()
dl_ref=()
dl_ossl=()
for _ in $(seq "$DOWNLOAD_RUNS"); do
  read -r seconds inner <<<"$(download_ours)"
  dl_ours+=("$seconds")
  dl_inner+=("$inner")
  dl_ref+=("$(download_reference)")
  dl_ossl+=("$(download_openssl)")
done

# 3. The model archive: most of its bytes incompressible like a model's weights, with a share of
# text (a token list, a README) so that bzip2 has real work, about 160 MB once compressed.
src=$tmp/archive-src
mkdir -p "$src/sherpa-bench-model/test_wavs"
head -c 94371840 /dev/urandom >"$src/sherpa-bench-model/encoder.onnx"
head -c 41943040 /dev/urandom >"$src/sherpa-bench-model/decoder.onnx"
head -c 8388608 /dev/urandom >"$src/sherpa-bench-model/joiner.onnx"
awk 'BEGIN {
  srand(7)
  split("a o e i u ü b p m f d t n l g k h j q x zh ch sh r z c s y w", s, " ")
  for (i = 0; i < 1600000; i++) {
    w = ""
    for (k = int(rand() * 3) + 1; k > 0; k--) w = w s[int(rand() * 29) + 1] s[int(rand() * 5) + 1]
    printf "▁%s %d %.6f\n", w, i, rand() * -20
  }
}' >"$src/sherpa-bench-model/tokens.txt"
for n in 0 1 2 3; do
  head -c 262144 /dev/urandom >"$src/sherpa-bench-model/test_wavs/$n.wav"
done
printf 'A stand-in model for the benchmark.\n' >"$src/sherpa-bench-model/README.md"
: >"$src/sherpa-bench-model/empty.txt"
archive=$tmp/sherpa-bench-model.tar.bz2
tar -cjf "$archive" -C "$src" sherpa-bench-model
archive_bytes=$(stat -c %s "$archive")
tree_bytes=$(du -sb "$src" | cut -f1)

# 4. The unpack, sides taking turns; both must give back exactly the tree that was packed.
check_tree() {
  local dir=$1 who=$2
  diff -r "$src" "$dir" >/dev/null || die "$who did not give back the packed tree"
}
unpack_ours() {
  local dir=$tmp/up-ours start seconds inner
  rm -rf "$dir" && mkdir "$dir"
  settle
  start=$(now)
  inner=$("$bench" unpack "$archive" "$dir") || die "our unpack failed"
  seconds=$(elapsed_since "$start")
  check_tree "$dir" "our unpack"
  rm -rf "$dir"
  echo "$seconds $inner"
}
unpack_reference() {
  local dir=$tmp/up-ref start seconds
  rm -rf "$dir" && mkdir "$dir"
  settle
  start=$(now)
  tar xjf "$archive" -C "$dir" || die "tar failed"
  seconds=$(elapsed_since "$start")
  check_tree "$dir" "tar"
  rm -rf "$dir"
  echo "$seconds"
}

echo "bench: archive of $archive_bytes bytes holding $tree_bytes; $UNPACK_RUNS runs a side"
up_ours=()
up_inner=()
up_ref=()
for _ in $(seq "$UNPACK_RUNS"); do
  read -r seconds inner <<<"$(unpack_ours)"
  up_ours+=("$seconds")
  up_inner+=("$inner")
  up_ref+=("$(unpack_reference)")
done

# 5. The figures. Both sides are timed by this script around the whole command, process start
# included; our program's own figure for the step alone is shown beside it.
report() {
  local title=$1 reference_name=$2 target=$3 ours=$4 inner=$5 ref=$6 runs_ours=$7 runs_ref=$8 ratio verdict
  ratio=$(awk -v a="$ours" -v b="$ref" 'BEGIN { printf "%.3f", a / b }')
  verdict=$(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r <= t) ? "met" : "MISSED" }')
  echo
  echo "$title"
  printf '  %-18s %8.3f s   (step alone %.3f s; runs: %s)\n' ours "$ours" "$inner" "$runs_ours"
  printf '  %-18s %8.3f s   (runs: %s)\n' "$reference_name" "$ref" "$runs_ref"
  printf '  ratio ours/reference %.3f   target <= %s   %s\n' "$ratio" "$target" "$verdict"
}
report "Verified download of $DOWNLOAD_BYTES bytes from nginx on 127.0.0.1, median of $DOWNLOAD_RUNS" \
  "curl + sha256sum" "$DOWNLOAD_TARGET" "$(median "${dl_ours[@]}")" "$(median "${dl_inner[@]}")" \
  "$(median "${dl_ref[@]}")" "${dl_ours[*]}" "${dl_ref[*]}"
dl_ossl_median=$(median "${dl_ossl[@]}")
printf '  %-18s %8.3f s   (runs: %s)   ours/this %.3f, for information\n' "curl + openssl" "$dl_ossl_median" \
  "${dl_ossl[*]}" "$(awk -v a="$(median "${dl_ours[@]}")" -v b="$dl_ossl_median" 'BEGIN { printf "%.3f", a / b }')"
report "Unpacking a tar.bz2 of $archive_bytes bytes ($tree_bytes unpacked), median of $UNPACK_RUNS" \
  "tar xjf" "$UNPACK_TARGET" "$(median "${up_ours[@]}")" "$(median "${up_inner[@]}")" \
  "$(median "${up_ref[@]}")" "${up_ours[*]}" "${up_ref[*]}"
