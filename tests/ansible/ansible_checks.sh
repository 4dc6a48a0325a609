#!/usr/bin/env bash
# The collection morvex.device under Ansible's own checks, on a copy of ansible/ (the
# collection and the examples beside it):
#   1. ansible-test sanity --local: every test that runs offline with Debian's packages.
#      "changelog" is left out: it needs antsibull-changelog, which only pip provides.
#   2. validate-modules once more with the author line set aside, since the ignore file
#      waives the author's form (the project has no account handle) with the whole
#      documentation check.
#   3. ansible-lint --offline --profile production over the collection.
#   4. ansible-test integration --local: the rollout target against simulated sites, with
#      the built morvex-cli and morvex-devsim first in PATH.
#   ansible_checks.sh SOURCE_DIR MORVEX_CLI MORVEX_DEVSIM
set -u
src=$1
cli=$2
devsim=$3
here=$(cd "$(dirname "$0")" && pwd)
fail=0
failed() { echo "FAIL: $*"; fail=1; }

# Ansible reads its configured paths as Python literals, and warns for a path with a number
# right before a keyword (a folder it names after its process, "ansible-local-4711if3x"):
# ansible-lint would report that now and then as a WARNING (test_ansible.sh meets the case
# on every run). ansible-test passes no PYTHONWARNINGS to what it starts, and its
# ansible-doc check fails on any error output: the work folder's random letters follow
# other letters, never a dot or a dash, so Python never reads them as a number.
export PYTHONWARNINGS='ignore:invalid decimal literal:SyntaxWarning'
work=$(mktemp -d "${TMPDIR:-/tmp}/morvexansibleXXXXXXXX")
trap 'rm -rf "$work"' EXIT
# Ansible, ansible-test and their virtual environments keep their state here.
export HOME=$work/home ANSIBLE_NOCOLOR=1 PYTHONDONTWRITEBYTECODE=1
unset ANSIBLE_CONFIG ANSIBLE_COLLECTIONS_PATH
mkdir -p "$HOME" "$work/bin"
ln -s "$(realpath "$cli")" "$work/bin/morvex-cli"
ln -s "$(realpath "$devsim")" "$work/bin/morvex-devsim"
# Debian's Python first: ansible-test makes its environments from the Python it finds,
# and only Debian's sees Debian's pylint, pycodestyle, yamllint and voluptuous.
export PATH=$work/bin:/usr/bin:/bin:$PATH
python=/usr/bin/python3
version=$($python -c 'import sys; print("%d.%d" % sys.version_info[:2])')

for tool in ansible-test ansible-lint pylint pycodestyle yamllint shellcheck; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done

# copy_collection DEST: ansible/ without what tests leave behind.
copy_collection() {
  mkdir -p "$1"
  tar -C "$src/ansible" --exclude=__pycache__ --exclude=.pytest_cache --exclude=tests/output -cf - . \
    | tar -C "$1" -xf -
}
copy_collection "$work/ansible"
collection=$work/ansible/ansible_collections/morvex/device

# The environments ansible-test would fill with pip, made from the system's packages.
$python "$here/offline_venvs.py" ansible-doc pep8 pylint validate-modules yamllint runtime-metadata \
  import import.plugin compile || { echo "FAIL: the sanity tests' environments"; exit 1; }

# run NAME COMMAND...: runs it in the collection, its output kept and shown when it fails.
run() {
  local name=$1; shift
  local start=$SECONDS
  if (cd "$collection" && "$@") >"$work/$name.log" 2>&1; then
    echo "ok    $name ($((SECONDS - start)) s)"
  else
    cat "$work/$name.log"
    failed "$name ($((SECONDS - start)) s)"
    return 1
  fi
}

# A sanity run that skipped a test (no Python, no environment) says so and passes.
run sanity ansible-test sanity --local --python "$version" --skip-test changelog \
  && grep -i 'skipping sanity test' "$work/sanity.log" && failed "sanity: a test was skipped"

# The documentation's schema, all of it but the author's form.
authorless=$work/authorless
copy_collection "$authorless"
for module in "$authorless"/ansible_collections/morvex/device/plugins/modules/*.py; do
  sed -i 's/^  - Morvex developers$/  - Morvex developers (!UNKNOWN)/' "$module"
done
# Without the author's form in the way, the schema reports that version_added (1.0.15,
# the release that first shipped the collection) is a patch release: that alone is waived.
sed -i 's/validate-modules:invalid-documentation .*/validate-modules:version-added-must-be-major-or-minor/' \
  "$authorless"/ansible_collections/morvex/device/tests/sanity/ignore-*.txt
collection=$authorless/ansible_collections/morvex/device run validate-modules \
  ansible-test sanity --local --python "$version" --test validate-modules

# What the checks above do not require: each module says what it supports (check mode in
# full, no diff, POSIX hosts) and that it came with the collection's first release.
for module in upgrade info; do
  ANSIBLE_COLLECTIONS_PATH=$work/ansible ansible-doc --json "morvex.device.$module" >"$work/$module.json" \
    2>"$work/$module.err" || { cat "$work/$module.err"; failed "ansible-doc --json morvex.device.$module"; }
  $python - "$work/$module.json" <<'EOF' || failed "morvex.device.$module: attributes or version_added"
import json, sys
doc = list(json.load(open(sys.argv[1])).values())[0]['doc']
attributes = doc.get('attributes') or {}
found = (doc.get('version_added'), attributes.get('check_mode', {}).get('support'),
         attributes.get('diff_mode', {}).get('support'), attributes.get('platform', {}).get('platforms'))
wanted = ('1.0.15', 'full', 'none', 'posix')
if found != wanted:
    sys.exit('%s: version_added, check_mode, diff_mode, platforms are %s, not %s' % (doc['module'], found, wanted))
EOF
done

# ansible-lint's runtime puts the folder above ANSIBLE_COLLECTIONS_PATH on the collection
# search path: name ansible_collections itself. --strict: its warnings fail too.
ANSIBLE_COLLECTIONS_PATH=$work/ansible/ansible_collections run ansible-lint \
  ansible-lint --offline --strict --profile production --nocolor \
  && grep -q WARNING "$work/ansible-lint.log" && cat "$work/ansible-lint.log" && failed "ansible-lint: warnings"
run integration ansible-test integration --local --python "$version" rollout

[ $fail -eq 0 ] && echo "ansible checks: all passed"
exit $fail
