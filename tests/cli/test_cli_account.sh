#!/usr/bin/env bash
# morvex-cli account set/show, and password files given as files, standard input, pipes
# and FIFOs, with a settings folder of the test's own.
#   test_cli_account.sh MORVEX_CLI
set -u
cli=$1
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config
conf=$XDG_CONFIG_HOME/Morvex/morvex.conf
umask 022

passed=0
failed=0
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
ok() { passed=$((passed + 1)); }
# stored PASSWORD: the settings line that holds PASSWORD (base64url, no padding).
stored() { printf 'passwordBase64=%s' "$(printf '%s' "$1" | base64 -w0 | tr '+/' '-_' | tr -d '=')"; }
# saved NAME PASSWORD: the settings file holds exactly this password, privately.
saved() {
  local name=$1 want=$2
  if grep -qxF "$(stored "$want")" "$conf" && [ "$(stat -c %a "$conf")" = 600 ] \
     && ! grep -q '^password=' "$conf"; then ok; else fail "$name: settings file:"; cat "$conf"; stat -c %a "$conf"; fi
}

printf ' a,b;c\\d "q" =é \n' >"$work/pw"
chmod 600 "$work/pw"
"$cli" account set --user admin --password-file "$work/pw" >/dev/null 2>"$work/err" \
  && [ ! -s "$work/err" ] && ok || fail "set from a file"
saved "set from a file" ' a,b;c\d "q" =é '
out=$("$cli" account show)
[ "$out" = "user: admin
settings: $conf" ] && ok || fail "show: $out"
[[ $out != *'a,b'* ]] || fail "show prints the password"

printf 'from-stdin\r\nsecond line\n' | "$cli" account set --password-file - >/dev/null && ok || fail "set from standard input"
saved "standard input, CR LF" 'from-stdin'
grep -qx 'user=admin' "$conf" && ok || fail "set without --user keeps the user"

"$cli" account set --password-file <(printf 'piped,pw') >/dev/null && ok || fail "set from a pipe"
saved "pipe, no line break" 'piped,pw'

# A FIFO whose writer stays: read once, up to the line break, without waiting for its end.
mkfifo "$work/fifo"
(printf 'fifo-pw\n'; sleep 20) >"$work/fifo" &
timeout 5 "$cli" account set --password-file "$work/fifo" >/dev/null && ok || fail "set from a FIFO left open"
saved "FIFO" 'fifo-pw'

: >"$work/empty"; chmod 600 "$work/empty"
"$cli" account set --password-file "$work/empty" >/dev/null && ok || fail "set an empty password"
saved "empty password" ''

# Files others may read: a warning naming the file and its fix; the command goes on.
chmod 644 "$work/pw" "$conf"
"$cli" account set --password-file "$work/pw" >/dev/null 2>"$work/err" || fail "set with readable files"
grep -qF "chmod 600 $work/pw" "$work/err" && ok || { fail "no warning for the password file"; cat "$work/err"; }
grep -qF "chmod 600 $conf" "$work/err" && ok || { fail "no warning for the settings file"; cat "$work/err"; }
[ "$(stat -c %a "$conf")" = 600 ] && ok || fail "settings file not private after set"
chmod 644 "$conf"
"$cli" account show 2>"$work/err" >/dev/null && grep -qF "chmod 600 $conf" "$work/err" && ok \
  || { fail "show: no warning for the settings file"; cat "$work/err"; }
chmod 600 "$conf"

# Usage errors: nothing is written.
before=$(cat "$conf")
for args in "account" "account set" "account set --password-file $work/none" \
            "account set --password-file $work" "account show --user x" "account set --user --password-file $work/pw"; do
  # shellcheck disable=SC2086
  "$cli" $args >/dev/null 2>&1; status=$?
  [ $status = 2 ] && ok || fail "'$args' exits $status, not 2"
done
[ "$(cat "$conf")" = "$before" ] && ok || fail "a refused command changed the settings"

# An upgrade takes its password from a pipe: accepted, and the run goes as far as the
# share (none in this empty network namespace).
if unshare --net true 2>/dev/null; then
  printf 'x' >"$work/MCU_MAIN_a.bin"
  out=$(unshare --net bash -c 'ip link set lo up; "$0" upgrade "$1" --ip 127.0.0.1 --share-password-file <(echo secret)' \
        "$cli" "$work/MCU_MAIN_a.bin" 2>&1); status=$?
  [ $status = 1 ] && [[ $out == *"network error!"* ]] && ok || fail "upgrade with a piped password: $status: $out"
else
  echo "SKIP: no network namespace for the upgrade with a piped password"
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
