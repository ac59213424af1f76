#!/usr/bin/env bash
# Makes the README's picture, docs/screenshot.png, from a real run: the
# demo's scripted tour (scripts/demo.sh --tour, the picker in a real window
# under its own Xvfb) with Out Run.sms highlighted in the Master System
# folder, shown at twice its size, each pixel a 2x2 block.
# Usage: scripts/screenshot.sh   (BUILD_DIR as for scripts/demo.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d /tmp/cartpick-screenshot-XXXXXX)
trap 'rm -rf "$work"' EXIT
DEMO_DIR="$work/demo" scripts/demo.sh --tour
shot=("$work"/demo/tour-*-highlight.png)
if [ ! -f "${shot[0]}" ]; then
  echo "$0: the tour saved no highlight shot" >&2
  exit 1
fi
convert "${shot[0]}" -scale 200% -strip docs/screenshot.png
echo "docs/screenshot.png: $(identify -format '%wx%h' docs/screenshot.png), from ${shot[0]##*/}"
