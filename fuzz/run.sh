#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a set time (default 60 s).
#   fuzz/run.sh [SECONDS] [TARGET...]
# Seeds come from fuzz/seeds/<name>; new inputs go to build-fuzz/corpus/<name>, crashes to
# build-fuzz/crashes/. Prints the executions of each target.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
MORVEX_EXTRA_PACKAGES="clang libclang-rt-14-dev" scripts/install-deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DMORVEX_FUZZ=ON -DMORVEX_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_reply fuzz_filename fuzz_address fuzz_progress fuzz_cliargs fuzz_discovery fuzz_account
  fuzz_progress_stream fuzz_exchange_replies fuzz_share_channel fuzz_replay fuzz_bundle fuzz_keys)
ninja -C build-fuzz -j"${JOBS:-2}" "${targets[@]}" >/dev/null   # JOBS: parallel compiles
mkdir -p build-fuzz/crashes
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  log=build-fuzz/$t.log
  # Leaks inside Qt (fuzz/lsan-suppressions.txt) are told apart by the whole allocating
  # stack, which Qt's frames give only to the slow unwinder: for the targets that parse JSON.
  unwind=1
  [ "$t" = fuzz_bundle ] || [ "$t" = fuzz_keys ] && unwind=0
  if ASAN_OPTIONS="fast_unwind_on_malloc=$unwind" \
     LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan-suppressions.txt:print_suppressions=0" \
       build-fuzz/fuzz/$t -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix=build-fuzz/crashes/$t- "$corpus" fuzz/seeds/$name >"$log" 2>&1; then
    verdict="no crash"
  else
    verdict="CRASH (see $log)"
  fi
  execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
  printf '%-14s %12s executions in %ss: %s\n' "$t" "${execs:-?}" "$seconds" "$verdict"
done
