#!/usr/bin/env bash
# Renders the windows to PNG: window-start.png as the window opens, and window-upgraded.png
# after a main microcontroller upgrade against the simulated device (full progress bar,
# version label), offscreen; many-devices.png, the window for many devices during a run of
# three simulated devices, and station.png, the station window after a PASS and a FAIL,
# under Xvfb where xvfb-run is installed (offscreen otherwise).
# Usage: scripts/render-window.sh [output folder] (default: <build folder>/renders).
# Builds first, into ./build or $MORVEX_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${MORVEX_BUILD_DIR:-build}"
out="${1:-$build/renders}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target morvex-tests-window
QT_QPA_PLATFORM=offscreen MORVEX_RENDER_DIR="$out" \
  "$build"/tests/window/morvex-tests-window test_window_upgrade mainMcuUpgradeEndToEnd
for run in "test_window_many rowsReachSuccessFailureAndInterrupted" \
           "test_window_station scannedIdsReachTheirSlotsWithPassAndFailTiles"; do
  # shellcheck disable=SC2086 # the test's name and function, split on purpose
  if command -v xvfb-run >/dev/null; then
    MORVEX_RENDER_DIR="$out" xvfb-run -a -s "-screen 0 1280x1024x24" \
      "$build"/tests/window/morvex-tests-window $run
  else
    QT_QPA_PLATFORM=offscreen MORVEX_RENDER_DIR="$out" "$build"/tests/window/morvex-tests-window $run
  fi
done
ls -l "$out"/window-start.png "$out"/window-upgraded.png "$out"/many-devices.png "$out"/station.png
