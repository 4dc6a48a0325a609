#!/usr/bin/env bash
# Renders the window offscreen to PNG: window-start.png as it opens, and
# window-upgraded.png after a main microcontroller upgrade against the simulated device
# (full progress bar, version label). Usage: scripts/render-window.sh [output folder]
# (default: <build folder>/renders). Builds first, into ./build or $MORVEX_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${MORVEX_BUILD_DIR:-build}"
out="${1:-$build/renders}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target test_window_upgrade
QT_QPA_PLATFORM=offscreen MORVEX_RENDER_DIR="$out" \
  "$build"/tests/window/test_window_upgrade mainMcuUpgradeEndToEnd
ls -l "$out"/window-start.png "$out"/window-upgraded.png
