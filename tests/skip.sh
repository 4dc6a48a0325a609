# Skips that say why, for the test scripts (source it; tests/skip.h is the same for C++).
#
#   skip_missing REASON   something the test command installs or creates is missing (a
#                         tool of scripts/install-deps.sh, a network namespace): with CI
#                         set the script fails here naming it; otherwise it says
#                         "SKIP: REASON", logs the skip and returns, and the caller leaves
#                         that part out (or exits 77 when nothing is left to run).
#   skip_by_design REASON a skip that holds on any machine: says and logs it.
#
# A logged skip is the line "MORVEX-SKIP: <test>: <reason>" appended to the file named by
# MORVEX_SKIP_LOG, when set. <test> is MORVEX_TEST_NAME, or the script's name without .sh.

morvex_skip_log() {
  [ -n "${MORVEX_SKIP_LOG:-}" ] || return 0
  local name=${MORVEX_TEST_NAME:-$(basename "$0" .sh)}
  printf 'MORVEX-SKIP: %s: %s\n' "$name" "$*" >>"$MORVEX_SKIP_LOG"
}

skip_missing() {
  if [ -n "${CI:-}" ]; then
    echo "FAIL: CI is set, so this is no reason to skip: $*" >&2
    exit 1
  fi
  echo "SKIP: $*"
  morvex_skip_log "$*"
}

skip_by_design() {
  echo "SKIP: $*"
  morvex_skip_log "$*"
}
