#!/usr/bin/env bash
# Share copy benchmark: copies a 50 MiB image to a throwaway smbd on loopback, once with
# the engine's copyToShare (libsmbclient) and once with `smbclient ... -c put`, five
# rounds each, alternating, and prints the median speed of each and their ratio.
#
#   bench/share-copy.sh [BUILD_DIR]        (default: build; run as root)
#
# Everything runs inside a network namespace of its own, so the server's port 445 is
# private to this run. Both timings cover the same steps: open the file on the share,
# write it, close it (smbclient reports its own; the logon is timed by neither).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

if [[ "${1:-}" != --inside ]]; then
    build=$(realpath "${1:-$here/build}")
    [[ -x "$build/tests/net/share_copy_bench" ]] || ninja -C "$build" share_copy_bench
    exec unshare --net --mount -- bash "$0" --inside "$build"
fi
build=$2
rounds=${ROUNDS:-5}
size_mib=50

ip link set lo up
work=$(mktemp -d /tmp/morvex-share-bench.XXXXXX)
smbd_pid=
cleanup() {
    [[ -n "$smbd_pid" ]] && kill -TERM -- "-$smbd_pid" 2>/dev/null && wait "$smbd_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# A throwaway password, kept in files readable by root alone.
umask 077
head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$work/password"
printf 'username = root\npassword = %s\n' "$(cat "$work/password")" >"$work/auth"
conf=$("$here/tests/net/smbfixture.sh" "$work/smb" 127.0.0.1 445 <"$work/password")
setpriv --pdeathsig KILL -- smbd --foreground --debug-stdout -s "$conf" >"$work/smbd.log" 2>&1 &
smbd_pid=$!
for _ in $(seq 1 300); do
    (exec 3<>/dev/tcp/127.0.0.1/445) 2>/dev/null && break
    sleep 0.02
done

image="$work/MCU_MAIN_bench.bin"
head -c $((size_mib << 20)) /dev/urandom >"$image"
bytes=$(stat -c %s "$image")

engine=()
reference=()
for round in $(seq 1 "$rounds"); do
    ms=$("$build/tests/net/share_copy_bench" 127.0.0.1 "$work/password" "$image")
    engine+=("$(awk -v b="$bytes" -v ms="$ms" 'BEGIN { printf "%.1f", b / 1048576 / (ms / 1000) }')")
    # smbclient: "putting file ... (123456.7 kb/s) (average ...)", kb being 1024 bytes.
    kbs=$(smbclient //127.0.0.1/upgrade -A "$work/auth" -c "put $image firmware_ref.bin" 2>&1 |
          sed -n 's/.*putting file.*(\([0-9.]*\) kb\/s).*/\1/p')
    reference+=("$(awk -v k="$kbs" 'BEGIN { printf "%.1f", k / 1024 }')")
    cmp -s "$image" "$work/smb/share/firmware_mcu.bin" || { echo "copy differs from the image" >&2; exit 1; }
    echo "round $round: copyToShare ${engine[-1]} MiB/s, smbclient put ${reference[-1]} MiB/s"
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
e=$(median "${engine[@]}")
r=$(median "${reference[@]}")
echo "image: $size_mib MiB, $rounds rounds, medians:"
echo "  copyToShare (libsmbclient):  $e MiB/s"
echo "  smbclient put:               $r MiB/s"
awk -v e="$e" -v r="$r" 'BEGIN { printf "  ratio: %.0f %% (target: at least 90 %%)\n", 100 * e / r }'
