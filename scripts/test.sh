#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through CTest: first the
# normal build (./build), then the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (./build-asan). MORVEX_SANITIZER=0 leaves the second out.
set -euo pipefail
cd "$(dirname "$0")/.."
# Most tests wait on the simulated devices (their replies, stalls and time-outs) rather
# than on the processors: four run side by side. MORVEX_TEST_JOBS=1 runs one at a time.
jobs=${MORVEX_TEST_JOBS:-4}
scripts/install-deps.sh
scripts/build.sh
(cd build && ctest --output-on-failure --timeout 600 -j "$jobs" "$@")
if [[ "${MORVEX_SANITIZER:-1}" != 0 ]]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_SANITIZE=ON >/dev/null
  cmake --build build-asan
  ctest --test-dir build-asan --output-on-failure --timeout 600 -j "$jobs" "$@"
fi
