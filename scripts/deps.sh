#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent: asks apt only for what is missing, so a ready machine returns at once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  libqrcodegencpp-dev libarchive-dev libbrotli-dev brotli
  libavahi-client-dev avahi-daemon avahi-utils minisign
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev
  libgtest-dev libgmock-dev
  xvfb xauth trayer xdotool imagemagick zbar-tools ffmpeg espeak-ng
  python3-fastapi python3-uvicorn python3-multipart python3-httpx python3-pytest
  zip nginx wrk
)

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
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
