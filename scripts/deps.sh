#!/usr/bin/env bash
# Installs the Debian packages that building and running (run), testing (test) or
# benchmarking (bench) need. Idempotent: asks apt only for what is missing, so a ready
# machine returns at once.
#
#   scripts/deps.sh run|test|bench
set -euo pipefail

set_name=${1:-test}

run_packages=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  libqrcodegencpp-dev libarchive-dev libbrotli-dev
  libavahi-client-dev avahi-daemon
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev
  fonts-wqy-microhei  # the menu and the page are Chinese
)
test_packages=(
  libgtest-dev libgmock-dev
  xvfb xauth trayer xdotool imagemagick librsvg2-bin zbar-tools ffmpeg espeak-ng avahi-utils minisign zip
  curl openssl iproute2  # real peers of the receiver: a phone, a TLS probe, test hosts in namespaces
  dbus-daemon  # system buses of the tests' and the tray bench's own (Avahi's need of a bus can be met by dbus-broker, which has no dbus-daemon)
  bzip2  # tar packs the tests' model archives through it
  python3-fastapi python3-uvicorn python3-multipart python3-httpx python3-pytest python3-numpy
  python3-requests  # a client that sends its whole upload before it reads the answer
  libx11-dev  # the desktop tests talk X11
  nodejs $(command -v npm >/dev/null || echo npm)  # npm: Debian packs it apart; a nodejs that brings its own conflicts with it
)
bench_packages=(nginx wrk)

case "$set_name" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  bench) packages=("${run_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}") ;;
  *) echo "usage: $0 run|test|bench" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}" >&2
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "deps: these Debian packages are missing and installing them needs root (no sudo here):" >&2
    echo "  apt-get install ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
