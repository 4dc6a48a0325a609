#!/usr/bin/env bash
# Start-up time and peak memory of the window (offscreen) and of morvex-cli.
#
#   bench/resources.sh [BUILD_DIR]        (default: build; a release build, not build-asan)
#
# - start-up: the window from the program's start until it is shown (exposed) offscreen,
#   and `morvex-cli --help` from start to exit; medians of RUNS runs (default 21).
# - peak memory: the maximum resident size of each during a 1 MiB simulated FPGA upgrade
#   against morvex-devsim on a pseudo-terminal (unpaced), from getrusage (the window) and
#   /usr/bin/time (morvex-cli; the window's figure is the same by both).
# Targets: window shown < 300 ms, --help < 50 ms, window < 60 MiB, morvex-cli < 20 MiB.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build}")
runs=${RUNS:-21}
MORVEX_EXTRA_PACKAGES="time" "$here/scripts/install-deps.sh"
ninja -C "$build" morvex-cli morvex-devsim morvex-window-probe >/dev/null
cli=$build/cli/morvex-cli
probe=$build/bench/morvex-window-probe
devsim=$build/tools/devsim/morvex-devsim
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}

work=$(mktemp -d /tmp/morvex-resources.XXXXXX)
devsim_pid=
cleanup() {
    [[ -n "$devsim_pid" ]] && kill "$devsim_pid" 2>/dev/null && wait "$devsim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }

# Start-up. One warm-up run of each first, so both are measured with the libraries cached.
"$probe" shown >/dev/null 2>&1
"$cli" --help >/dev/null
for _ in $(seq "$runs"); do
    start=$(now_us)
    shown=$("$probe" shown 2>/dev/null | awk '{ print $1 }')
    echo $(( (shown - start) / 1000 ))
done | median >"$work/window_ms"
for _ in $(seq "$runs"); do
    start=$(now_us)
    "$cli" --help >/dev/null
    end=$(now_us)
    echo $(( (end - start) / 1000 ))
done | median >"$work/cli_ms"

# Peak memory during a 1 MiB upgrade.
head -c $((1 << 20)) /dev/urandom >"$work/FPGA_1_resources.bin"
"$devsim" >"$work/devsim.out" 2>&1 &
devsim_pid=$!
for _ in $(seq 100); do
    grep -q '^serial: ' "$work/devsim.out" && break
    sleep 0.05
done
pty=$(sed -n 's/^serial: //p' "$work/devsim.out")
[[ -n "$pty" ]] || { echo "morvex-devsim gave no pseudo-terminal" >&2; exit 1; }

window_line=$("$probe" upgrade "$pty" "$work/FPGA_1_resources.bin" 2>/dev/null)
window_kib=${window_line%% KiB*}
/usr/bin/time -f '%M' -o "$work/cli_rss" "$cli" upgrade "$work/FPGA_1_resources.bin" --port "$pty" >"$work/cli.out" 2>&1 ||
    { echo "morvex-cli upgrade failed:" >&2; cat "$work/cli.out" >&2; exit 1; }
cli_kib=$(cat "$work/cli_rss")

verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v < t ? "ok" : "MISSED") }'; }
wms=$(cat "$work/window_ms")
cms=$(cat "$work/cli_ms")
wmib=$(awk -v k="$window_kib" 'BEGIN { printf "%.1f", k / 1024 }')
cmib=$(awk -v k="$cli_kib" 'BEGIN { printf "%.1f", k / 1024 }')
echo "window upgrade: $window_line"
printf 'start-up, window shown (offscreen), median of %d: %5s ms   (target < 300 ms: %s)\n' "$runs" "$wms" "$(verdict "$wms" 300)"
printf 'start-up, morvex-cli --help, median of %d:      %5s ms   (target < 50 ms: %s)\n' "$runs" "$cms" "$(verdict "$cms" 50)"
printf 'peak memory, window, 1 MiB upgrade:            %5s MiB  (target < 60 MiB: %s)\n' "$wmib" "$(verdict "$wmib" 60)"
printf 'peak memory, morvex-cli, 1 MiB upgrade:        %5s MiB  (target < 20 MiB: %s)\n' "$cmib" "$(verdict "$cmib" 20)"
