#!/usr/bin/env bash
# Draws the application icon set "desktop-icons" and packs it into desktop-icons.ico:
# 48, 32, 24 and 16 px at 8 bits per pixel, then 256, 48, 32, 24 and 16 px at
# 32 bits per pixel, all stored as bitmaps (no PNG entries).
# Needs Debian's imagemagick and icoutils. Run it from any folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The design: a teal rounded tile with a white arrow falling into a white tray,
# drawn once at 256 px and scaled down.
convert -size 256x256 xc:none \
  -fill '#0f766e' -draw 'roundrectangle 8,8 247,247 44,44' \
  -fill '#14b8a6' -draw 'roundrectangle 8,8 247,130 44,44' \
  -fill '#0f766e' -draw 'rectangle 8,96 247,140' \
  -fill white -draw 'rectangle 108,40 148,128' \
  -fill white -draw 'polygon 72,120 184,120 128,178' \
  -fill white -draw 'roundrectangle 48,176 208,216 10,10' \
  -fill '#0f766e' -draw 'rectangle 64,176 192,198' \
  "$work/master.png"

inputs=()
for size in 48 32 24 16; do
  convert "$work/master.png" -resize ${size}x${size} -channel A -threshold 50% +channel \
    -colors 255 "PNG8:$work/icon-${size}-8.png"
  inputs+=(-b 8 "$work/icon-${size}-8.png")
done
for size in 256 48 32 24 16; do
  convert "$work/master.png" -resize ${size}x${size} "PNG32:$work/icon-${size}-32.png"
  inputs+=(-b 32 "$work/icon-${size}-32.png")
done
icotool -c -o "$here/desktop-icons.ico" "${inputs[@]}"
icotool -l "$here/desktop-icons.ico"
