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

cat >"$dir/smb.conf" <<CONF
[global]
    server role = standalone server
    workgroup = WORKGROUP
    interfaces = $address/32
    bind interfaces only = yes
    smb ports = $port
    disable netbios = yes
    rpc start on demand helpers = no
    state directory = $dir/state
    lock directory = $dir/lock
    cache directory = $dir/cache
    pid directory = $dir/pid
    ncalrpc dir = $dir/ncalrpc
    private dir = $dir/private
    log file = $dir/log/smbd.log
    passdb backend = tdbsam:$dir/private/passdb.tdb
    map to guest = never
    load printers = no
    printing = bsd
    printcap name = /dev/null
    disable spoolss = yes

[upgrade]
    path = $dir/share
    writable = yes
    valid users = root
CONF

IFS= read -r password
printf '%s\n%s\n' "$password" "$password" | smbpasswd -c "$dir/smb.conf" -s -a root >/dev/null
echo "$dir/smb.conf"
