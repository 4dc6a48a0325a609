#!/usr/bin/env bash
# Prepares a throwaway Samba server for the network tests and the share benchmark:
#
#   smbfixture.sh DIR ADDRESS PORT < password
#
# writes DIR/smb.conf (listening on ADDRESS:PORT only, every state, lock, cache, pid and
# log directory and a tdbsam account store under DIR, a writable share "upgrade" at
# DIR/share for the user root) and adds the account root with the password read from
# standard input. It starts nothing: the caller runs, inside its own network namespace
# or on a free loopback port,
#
#   smbd --foreground --debug-stdout -s DIR/smb.conf
#
# and stops it by signalling its process group (never --no-process-group: stopping it
# would then hit the caller's group too).
set -euo pipefail

if [[ $# -ne 3 ]]; then
    echo "usage: $0 DIR ADDRESS PORT < password" >&2
    exit 2
fi
dir=$(realpath -m "$1")
address=$2
port=$3

mkdir -p "$dir"/{share,state,lock,cache,pid,log,private,ncalrpc}
chmod 0700 "$dir/private"

# Samba binds an address that is not an interface's own (127.0.0.2 beside lo's 127.0.0.1)
# only when it is named with the interface's network; it still binds that address alone,
# so several servers can share lo, one per address.
if [[ $address == 127.* ]]; then interface=$address/8; else interface=$address/32; fi

# The same configuration as morvex-devsim --smbd, from its one template.
template="$(dirname "$(realpath "$0")")/../../tools/devsim/smb.conf.in"
sed -e "s|%DIR%|$dir|g" -e "s|%INTERFACE%|$interface|g" -e "s|%PORT%|$port|g" \
    -e "s|%SHARE%|$dir/share|g" -e "s|%USER%|root|g" "$template" >"$dir/smb.conf"

IFS= read -r password
printf '%s\n%s\n' "$password" "$password" | smbpasswd -c "$dir/smb.conf" -s -a root >/dev/null
echo "$dir/smb.conf"
