#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through CTest: first the
# normal build (./build), then the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (./build-asan). MORVEX_SANITIZER=0 leaves the second out.
# Both halves always run; each ends with one verdict line, the skips of both are listed
# with their reasons at the end, and the exit status is non-zero if either half failed.
set -uo pipefail
cd "$(dirname "$0")/.."
# Most tests wait on the simulated devices (their replies, stalls and time-outs) rather
# than on the processors: four run side by side. MORVEX_TEST_JOBS=1 runs one at a time.
jobs=${MORVEX_TEST_JOBS:-4}
scripts/install-deps.sh || exit 1

# Tests write one line per skip here (tests/testskip.h, tests/testskip.sh).
skips=$(mktemp -t morvex-skips.XXXXXX)
trap 'rm -f "$skips"' EXIT
export MORVEX_SKIP_LOG=$skips

verdicts=()
failed=0
# half NAME BUILD-COMMAND...: builds, then runs the suite in that build's folder.
half() {
  local name=$1 dir=$2
  shift 2
  local start=$SECONDS status
  if ! "$@"; then
    verdicts+=("$name: FAILED to build ($((SECONDS - start)) s)")
    failed=1
    return
  fi
  ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$jobs" "${ctest_args[@]}"
  status=$?
  if [[ $status -eq 0 ]]; then
    verdicts+=("$name: passed ($((SECONDS - start)) s)")
  else
    verdicts+=("$name: FAILED, see the output above ($((SECONDS - start)) s)")
    failed=1
  fi
}

ctest_args=("$@")
half "normal build" build scripts/build.sh
if [[ "${MORVEX_SANITIZER:-1}" != 0 ]]; then
  half "sanitizer build" build-asan sh -c 'cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_SANITIZE=ON >/dev/null && cmake --build build-asan'
fi

echo
if [[ -s $skips ]]; then
  echo "Skipped, with their reasons:"
  sort -u "$skips" | sed 's/^/  /'
else
  echo "Skipped: nothing."
fi
for v in "${verdicts[@]}"; do echo "$v"; done
exit $failed
