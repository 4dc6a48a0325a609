#!/usr/bin/env bash
# Installs what building and testing Morvex needs from Debian's packages. Idempotent:
# nothing is fetched when every package is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache   # ccache: a second build of the same sources in seconds
  qtbase5-dev libqt5serialport5-dev
  libqt5sql5-sqlite                  # the history of load attempts (Qt's SQLite driver; Qt Sql is in qtbase5-dev)
  libsqlite3-dev                     # the history: the driver's SQLite library, for options Qt does not name
  sqlite3 python3                    # the history's tests: sqlite3 opens the file, Python's csv module reads the CSV
  libsmbclient-dev samba smbclient   # the device's share: client library, and a server for the tests
  libarchive-dev libssl-dev openssl  # release bundles: tar and gzip, SHA-256 and Ed25519; the tests make keys
  iproute2 util-linux                # private network namespaces for the network tests
  lintian appstream                  # the packaging test: the .deb and the AppStream metadata
  devscripts                         # the packaging test: hardening-check on every installed binary
  mandoc                             # the packaging test: mandoc -Tlint on every manual page
  desktop-file-utils                 # the packaging test: the desktop entry and its actions
  xvfb                               # the window's screenshots under a virtual X server
  bash-completion man-db             # trying the installed package's completion and manual pages
  strace                             # the account test follows every file the password passes through
  ansible-core python3-pytest        # the Ansible collection: its playbooks, ansible-doc, the reader's unit tests
  ansible-lint                       # the example playbook is checked with it
  pylint pycodestyle yamllint shellcheck python3-voluptuous  # ansible-test sanity on the collection, offline
  python3-jsonschema                 # morvex-cli's JSON lines checked against docs/schema
  prometheus                         # promtool checks the station's metrics file
)
[ "${MORVEX_EXTRA_PACKAGES:-}" ] && read -r -a extra <<< "$MORVEX_EXTRA_PACKAGES" && packages+=("${extra[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
# No recommends: the samba package would otherwise pull in more daemons than the tests need.
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The tests start their own smbd; a packaged one started by the install must not stay up.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet smbd 2>/dev/null; then
  $sudo systemctl disable --now smbd nmbd samba-ad-dc >/dev/null 2>&1 || true
fi
