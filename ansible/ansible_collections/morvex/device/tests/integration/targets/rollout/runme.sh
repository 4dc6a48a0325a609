#!/usr/bin/env bash
# The rollout over three simulated sites (ansible_connection=local), with the morvex-cli
# and morvex-devsim found in PATH: the test suite puts the built ones first.
set -eu
cli=$(command -v morvex-cli) || { echo "morvex-cli is not in PATH"; exit 1; }
devsim=$(command -v morvex-devsim) || { echo "morvex-devsim is not in PATH"; exit 1; }
exec "${ANSIBLE_TEST_PYTHON_INTERPRETER:-python3}" "$(dirname "$0")/run.py" "$cli" "$devsim"
