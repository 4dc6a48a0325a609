#!/usr/bin/env bash
# A full simulated upgrade of every kind through morvex-cli built with AddressSanitizer and
# LeakSanitizer (-DMORVEX_SANITIZE=ON): six serial upgrades against morvex-devsim on a
# pseudo-terminal, five network upgrades against morvex-devsim on TCP and a throwaway smbd,
# inside a network namespace of this script's own. Each must succeed with no leak and no
# invalid access reported (the sanitizers end the program with an error otherwise).
#
#   bench/leakcheck.sh [SANITIZER_BUILD_DIR]     (default: build-asan; run as root)
#
# The main microcontroller waits 10 s for the device's restart and the network module
# about 10 s for its estimate: the whole run takes about half a minute.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

if [[ "${1:-}" != --inside ]]; then
    build=$(realpath "${1:-$here/build-asan}")
    grep -q 'MORVEX_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null ||
        { echo "$build is not a sanitizer build (cmake -DMORVEX_SANITIZE=ON)" >&2; exit 2; }
    ninja -C "$build" morvex-cli morvex-devsim >/dev/null
    exec unshare --net --mount -- bash "$0" --inside "$build"
fi
build=$2
cli=$build/cli/morvex-cli
devsim=$build/tools/devsim/morvex-devsim
export LSAN_OPTIONS="suppressions=$here/tests/reliability/lsan-suppressions.txt:print_suppressions=0"
export ASAN_OPTIONS="fast_unwind_on_malloc=0:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

ip link set lo up
work=$(mktemp -d /tmp/morvex-leakcheck.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
# One upgrade: NAME LOG ARGS...; passes when morvex-cli succeeds and no sanitizer spoke.
check() {
    local name=$1 log=$2
    shift 2
    if "$cli" "$@" >"$log" 2>&1 && ! grep -q 'Sanitizer\|runtime error' "$log"; then
        printf '%-30s no leak, no invalid access\n' "$name"
    else
        printf '%-30s FAILED (exit or sanitizer report):\n' "$name"
        sed 's/^/    /' "$log" | tail -40
        failures=$((failures + 1))
    fi
}

# Serial: one simulated device for all six.
"$devsim" >"$work/devsim-serial.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q '^serial: ' "$work/devsim-serial.out" && break; sleep 0.05; done
pty=$(sed -n 's/^serial: //p' "$work/devsim-serial.out")
[[ -n "$pty" ]] || { echo "morvex-devsim gave no pseudo-terminal" >&2; exit 1; }
for spec in MCU_MAIN_leak.bin:70000 MCU_SUB_3_leak.bin:70000 FPGA_1_leak.bin:70000 \
            EDID_leak.bin:256 SIL_L_leak.bin:70000 SIL_H_leak.bin:70000; do
    file=${spec%%:*}
    head -c "${spec##*:}" /dev/urandom >"$work/$file"
    check "serial $file" "$work/$file.log" upgrade "$work/$file" --port "$pty"
done

# Network: smbd and the device's TCP side in this namespace.
umask 077
head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$work/password"
conf=$("$here/tests/net/smbfixture.sh" "$work/smb" 127.0.0.1 445 <"$work/password")
setpriv --pdeathsig KILL -- smbd --foreground --debug-stdout -s "$conf" >"$work/smbd.log" 2>&1 &
pids+=($!)
"$devsim" --no-serial --tcp 127.0.0.1 --share-dir "$work/smb/share" --module-restart-ms 300 \
    >"$work/devsim-tcp.out" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
    (exec 3<>/dev/tcp/127.0.0.1/445) 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null && break
    sleep 0.02
done
for spec in MCU_MAIN_leak.bin:70000 SIL_L_leak.bin:70000 FPGA_2_leak.bin:70000 MCU_SUB_3_leak.bin:70000 \
            IP_MODULE_leak.bin:50; do
    file=${spec%%:*}
    head -c "${spec##*:}" /dev/urandom >"$work/net-$file"
    mv "$work/net-$file" "$work/$file"
    check "network $file" "$work/net-$file.log" upgrade "$work/$file" --ip 127.0.0.1 \
        --share-user root --share-password-file "$work/password"
done

[[ $failures -eq 0 ]] && echo "all 11 upgrades: no leak, no invalid access" || { echo "$failures failed"; exit 1; }
