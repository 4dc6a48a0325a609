#!/usr/bin/env bash
# The Ansible collection morvex.device: its reader's unit tests (pytest), its modules'
# documentation (ansible-doc), the example playbook under ansible-lint where it is
# installed, and (with --integration) the playbooks against simulated sites with the
# built morvex-cli; ansible_checks.sh runs those through ansible-test otherwise.
#   test_ansible.sh SOURCE_DIR MORVEX_CLI MORVEX_DEVSIM [--integration|--no-integration]
set -u
. "$(dirname "$0")/../skip.sh"
src=$1
cli=$2
devsim=$3
integration=${4:---integration}
collections=$src/ansible
collection=$collections/ansible_collections/morvex/device
fail=0
failed() { echo "FAIL: $*"; fail=1; }

# Ansible reads its configured paths as Python literals. A path with a number right before
# a keyword ("ansible-local-4711if3x", one of the temporary folders Ansible names after its
# process) makes Python print "SyntaxWarning: invalid decimal literal", which ansible-lint
# reports as a WARNING and ansible-doc prints on its error output: now and then, for no
# fault of the collection. Python is told to keep that warning to itself, and the work
# folder's name (".1in.") meets the case on every run, so this stays tested.
export PYTHONWARNINGS='ignore:invalid decimal literal:SyntaxWarning'
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-ansible.1in.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Ansible and its tools keep their state here, not in the user's home.
export HOME=$work/home ANSIBLE_HOME=$work/home/.ansible ANSIBLE_LOCAL_TEMP=$work/home/tmp
export ANSIBLE_COLLECTIONS_PATH=$collections ANSIBLE_NOCOLOR=1 PYTHONDONTWRITEBYTECODE=1
mkdir -p "$HOME"

for tool in ansible-playbook ansible-doc; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh installs ansible-core)"; exit 1; }
done
pytest=$(command -v pytest-3 || command -v pytest) \
  || { echo "FAIL: pytest is missing (scripts/install-deps.sh installs python3-pytest)"; exit 1; }

# Unit tests. Exit status 5 is "no tests were collected": a failure here.
"$pytest" -q -p no:cacheprovider "$collection/tests/unit"
status=$?
[ $status -eq 0 ] || failed "pytest (exit status $status$([ $status -eq 5 ] && echo ': no tests collected'))"

# The modules' documentation renders, with its options and return values.
for module in upgrade info; do
  if ansible-doc "morvex.device.$module" >"$work/doc.txt" 2>"$work/doc.err" && [ ! -s "$work/doc.err" ]; then
    grep -q "MORVEX.DEVICE.${module^^}" "$work/doc.txt" && grep -q '^RETURN VALUES' "$work/doc.txt" \
      && grep -q '^EXAMPLES' "$work/doc.txt" || failed "ansible-doc morvex.device.$module: incomplete"
  else
    cat "$work/doc.err"
    failed "ansible-doc morvex.device.$module"
  fi
done
ansible-doc morvex.device.upgrade | grep -q 'share_password' || failed "ansible-doc: share_password not documented"

# ansible-lint (Debian's), where installed. Its runtime puts the folder above
# ANSIBLE_COLLECTIONS_PATH on the collection search path: name ansible_collections itself.
# --strict: its warnings (an unknown module option, for one) fail too.
if command -v ansible-lint >/dev/null; then
  (cd "$src/ansible" && ANSIBLE_COLLECTIONS_PATH=$collections/ansible_collections \
     ansible-lint --offline --strict --nocolor -p examples/rolling-upgrade.yml) >"$work/lint.txt" 2>&1
  status=$?
  if [ $status -ne 0 ] || grep -q 'WARNING' "$work/lint.txt"; then
    cat "$work/lint.txt"
    failed "ansible-lint on examples/rolling-upgrade.yml"
  fi
else
  skip_missing "ansible-lint is not installed (Debian package ansible-lint)"
fi

# The playbooks against simulated sites: the integration target's own script.
if [ "$integration" = --integration ]; then
  python3 "$collection/tests/integration/targets/rollout/run.py" "$cli" "$devsim" || failed "integration"
fi

[ $fail -eq 0 ] && echo "ansible: all checks passed"
exit $fail
