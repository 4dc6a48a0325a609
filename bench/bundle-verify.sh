#!/usr/bin/env bash
# `morvex-cli bundle verify` of a 256 MiB bundle against `sha256sum` of the same images,
# both reading from the page cache, run alternately; medians of ROUNDS rounds (default 5).
#   bench/bundle-verify.sh [build folder]
# The images are random bytes for three parts (FPGA 32 MiB, SIL_H 128 MiB, network module
# 96 MiB); the bundle is signed, and verify checks the signature with --trust-key.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cli=$build/cli/morvex-cli
rounds=${ROUNDS:-5}
[ -x "$cli" ] || { echo "no $cli: build morvex-cli first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MORVEX_KEYS_DIRS="$work/keys"   # no installed key counts
mkdir "$work/keys"

head -c $((32 << 20)) /dev/urandom > "$work/FPGA_1_V2.bin"
head -c $((128 << 20)) /dev/urandom > "$work/SIL_H_1.bin"
head -c $((96 << 20)) /dev/urandom > "$work/IP_MODULE_V3.1.bin"
images=("$work/FPGA_1_V2.bin" "$work/SIL_H_1.bin" "$work/IP_MODULE_V3.1.bin")
openssl genpkey -algorithm ed25519 -out "$work/release.pem" 2>/dev/null
openssl pkey -in "$work/release.pem" -pubout -out "$work/release.pub.pem"
"$cli" bundle create -o "$work/release.mvx" --release 1.0 --sign "$work/release.pem" "${images[@]}" >/dev/null
gzip -1 -c "$work/release.mvx" > "$work/release.mvx.gz"
cat "${images[@]}" "$work/release.mvx" "$work/release.mvx.gz" > /dev/null   # into the page cache

ms() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N); echo $(((t1 - t0) / 1000000)); }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
sums=() verifies=() gzips=() dgsts=()
for ((i = 0; i < rounds; i++)); do
  sums+=("$(ms sha256sum "${images[@]}")")
  dgsts+=("$(ms openssl dgst -sha256 "${images[@]}")")
  verifies+=("$(ms "$cli" bundle verify "$work/release.mvx" --trust-key "$work/release.pub.pem")")
  gzips+=("$(ms "$cli" bundle verify "$work/release.mvx.gz" --trust-key "$work/release.pub.pem")")
done
s=$(median "${sums[@]}") v=$(median "${verifies[@]}") g=$(median "${gzips[@]}") d=$(median "${dgsts[@]}")
echo "sha256sum of the images (256 MiB):      ${s} ms   (rounds: ${sums[*]})"
echo "openssl dgst -sha256 of the images:      ${d} ms   (rounds: ${dgsts[*]})"
echo "bundle verify, tar:                      ${v} ms   (rounds: ${verifies[*]})"
echo "bundle verify, gzip-compressed tar:      ${g} ms   (rounds: ${gzips[*]})"
awk -v s="$s" -v v="$v" -v g="$g" -v d="$d" \
  'BEGIN { printf "verify / sha256sum: %.2f (tar), %.2f (gzip); verify / openssl dgst: %.2f (tar)\n", v / s, g / s, v / d }'
