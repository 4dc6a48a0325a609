#!/usr/bin/env bash
# A rehearsal under load: runs the test suite N times back to back with a processor load
# beside it (stress-ng where installed, otherwise busy shell loops, one per core), and
# prints every failure with its test and row. The build must exist (scripts/test.sh or
# scripts/build.sh made it); it is brought up to date first.
#
#   scripts/soak-tests.sh [--build DIR] [--jobs J] [--no-load] N [ctest arguments...]
#   scripts/soak-tests.sh 5                       # the normal suite five times, at -j4
#   scripts/soak-tests.sh --build build-asan 2    # the sanitizer suite twice
#
# The logs of every run stay in DIR/soak/ for reading afterwards.
set -uo pipefail
cd "$(dirname "$0")/.."

dir=build
jobs=${MORVEX_TEST_JOBS:-4}
load=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) dir=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --no-load) load=0; shift ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
  esac
done
runs=${1:-}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [--build DIR] [--jobs J] [--no-load] N [ctest arguments...]" >&2; exit 2; }
shift
[[ -f $dir/CTestTestfile.cmake ]] || { echo "$dir is not a configured build: run scripts/test.sh or scripts/build.sh first" >&2; exit 2; }
cmake --build "$dir" >/dev/null || { echo "$dir does not build" >&2; exit 1; }

loaders=()
stop_load() {
  [[ ${#loaders[@]} -gt 0 ]] && kill "${loaders[@]}" 2>/dev/null
  wait 2>/dev/null
}
trap stop_load EXIT
if [[ $load == 1 ]]; then
  cores=$(nproc)
  if command -v stress-ng >/dev/null; then
    stress-ng --cpu "$cores" --quiet & loaders+=($!)
    what="stress-ng --cpu $cores"
  else
    for ((i = 0; i < cores; i++)); do (while :; do :; done) & loaders+=($!); done
    what="$cores busy loops"
  fi
  echo "load beside the tests: $what"
fi

logs=$dir/soak
mkdir -p "$logs"
failures=0
for ((run = 1; run <= runs; run++)); do
  log=$logs/run-$run.log
  start=$SECONDS
  ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$jobs" "$@" >"$log" 2>&1
  status=$?
  if [[ $status -eq 0 ]]; then
    echo "run $run/$runs: passed ($((SECONDS - start)) s)"
    continue
  fi
  failures=$((failures + 1))
  echo "run $run/$runs: FAILED ($((SECONDS - start)) s), log $log"
  # The tests that failed, then each failing row with its message (Qt Test's FAIL! lines
  # and the line after them, which says where).
  sed -n '/The following tests FAILED/,$p' "$log" | grep -E '^\s+[0-9]+ - ' | sed 's/^\s*/    /'
  grep -E -A1 '^FAIL!  :|^not ok|Timeout|Subprocess aborted|Exception:' "$log" | grep -v '^--$' | head -n 40 | sed 's/^/      /'
done
echo "$((runs - failures)) passed, $failures failed"
[[ $failures -eq 0 ]]
