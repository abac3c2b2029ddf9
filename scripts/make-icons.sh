#!/usr/bin/env bash
# Draws the application icon (a rounded blue square with a white sound wave) and writes every
# size the program and its packaging use. The outputs are committed; run this again only when
# the drawing changes.
#
#   scripts/make-icons.sh        (needs ImageMagick's convert and icoutils' icotool)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

size=1024
top='#5B9BE0'
bottom='#2F66B3'

# One master at 1024 px; every size is scaled down from it so that the edges stay smooth.
bars=()
bar_width=88
gap=56
heights=(240 440 620 440 240)
count=${#heights[@]}
x=$(( (size - count * bar_width - (count - 1) * gap) / 2 ))
for h in "${heights[@]}"; do
  y0=$(( (size - h) / 2 ))
  bars+=(-draw "roundrectangle $x,$y0 $((x + bar_width - 1)),$((y0 + h - 1)) $((bar_width / 2)),$((bar_width / 2))")
  x=$(( x + bar_width + gap ))
done

convert -size "${size}x${size}" "gradient:${top}-${bottom}" -alpha set \
  \( -size "${size}x${size}" xc:none -fill white \
     -draw "roundrectangle 40,40 $((size - 41)),$((size - 41)) 216,216" \) \
  -compose DstIn -composite -compose Over \
  -fill white "${bars[@]}" \
  "PNG32:$work/master.png"

# Fixed output: no time stamps or other metadata, so that running the script twice yields the
# same files.
png() {
  convert "$work/master.png" -filter Lanczos -resize "$1x$1" -strip \
    -define png:exclude-chunks=date,time "PNG32:$2"
}

mkdir -p "$root/icons" "$root/ui"
png 32 "$root/icons/32x32.png"
png 128 "$root/icons/128x128.png"
png 256 "$root/icons/128x128@2x.png"
png 128 "$root/ui/icon.png"

ico_parts=()
for s in 16 24 32 48 64 256; do
  png "$s" "$work/ico-$s.png"
  ico_parts+=("$work/ico-$s.png")
done
# Every image of the Windows icon stored as PNG, as the icon group of the executable wants.
icotool -c $(printf -- '-r %s ' "${ico_parts[@]}") -o "$root/icons/icon.ico"
