#!/usr/bin/env bash
# morvex-cli account set/show, and password files given as files, standard input, pipes
# and FIFOs, with a settings folder of the test's own.
#   test_cli_account.sh MORVEX_CLI
set -u
. "$(dirname "$0")/../skip.sh"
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
# (The sleep is no wait: it only keeps the writer open while the program reads.)
(printf 'fifo-pw\n'; sleep 20) >"$work/fifo" &
timeout 5 "$cli" account set --password-file "$work/fifo" >/dev/null && ok || fail "set from a FIFO left open"
saved "FIFO" 'fifo-pw'

# Refused passwords: an empty file (a "<(pass show ...)" whose command failed), a line break
# alone, one longer than a logon carries (255 bytes), a file over 65536 bytes. Exit 2, the
# reason with its limit, and the saved account stays as it was.
printf 'kept-pw\n' | "$cli" account set --password-file - >/dev/null || fail "set before the refusals"
before=$(cat "$conf")
long255=$(head -c 255 /dev/zero | tr '\0' 'p')
refusal() {  # NAME CONTENT-COMMAND EXPECTED-TEXT
  local name=$1 make=$2 want=$3 status
  eval "$make" >"$work/refused"; chmod 600 "$work/refused"
  "$cli" account set --user other --password-file "$work/refused" >/dev/null 2>"$work/err"; status=$?
  [ $status = 2 ] && ok || fail "$name: exit $status, not 2"
  grep -qxF "morvex-cli: $want: nothing saved" "$work/err" && ok || { fail "$name: message:"; cat "$work/err"; }
  [ "$(cat "$conf")" = "$before" ] && ok || fail "$name: the saved account changed"
}
refusal "empty file" ": " "the password file is empty"
refusal "line break only" "printf '\n'" "the password file is empty"
refusal "CR LF only" "printf '\r\n'" "the password file is empty"
refusal "256 bytes" "printf '%sp\n' \"\$long255\"" "the password is 256 bytes long; a logon carries at most 255"
refusal "70000-byte file" "head -c 70000 /dev/zero | tr '\\0' 'x'" "the password file is over 65536 bytes"
refusal "short line, long file" "printf 'pw\n'; head -c 70000 /dev/zero" "the password file is over 65536 bytes"
# Through a pipe the size is known only by reading: a first line over the size is refused
# as well, without reading on.
(head -c 70000 /dev/zero | tr '\0' 'y') | "$cli" account set --password-file - >/dev/null 2>"$work/err"
[ $? = 2 ] && grep -qF "the password file is over 65536 bytes: nothing saved" "$work/err" && ok \
  || { fail "a 70000-byte pipe"; cat "$work/err"; }
[ "$(cat "$conf")" = "$before" ] && ok || fail "a 70000-byte pipe changed the saved account"
printf '%s\n' "$long255" >"$work/pw255"; chmod 600 "$work/pw255"
"$cli" account set --password-file "$work/pw255" >/dev/null && ok || fail "a 255-byte password refused"
saved "255 bytes" "$long255"

# The password is never in a file that others may read, even for a moment: over an
# existing 0644 settings file, every file the program opens, creates, links, renames or
# changes the mode of is followed (strace), and each write holding the password is checked
# against the mode that file has at that moment.
if command -v strace >/dev/null && command -v python3 >/dev/null && strace -o /dev/null true 2>/dev/null; then
  printf '[share]\nuser=root\n' >"$conf"; chmod 644 "$conf"
  printf 'watched-Secret-42\n' >"$work/pw"; chmod 600 "$work/pw"
  # The leak checker of the sanitizer build does not run under a tracer: off for this run.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -f -qq -s 65536 -o "$work/trace" \
    -e trace=open,openat,creat,chmod,fchmod,fchmodat,rename,renameat,renameat2,link,linkat,write,pwrite64,writev \
    "$cli" account set --password-file "$work/pw" >/dev/null 2>&1 || fail "set under strace"
  if python3 - "$work/trace" "$(dirname "$conf")" "$(stored 'watched-Secret-42' | cut -d= -f2)" <<'PY'
import os, re, stat, sys
trace, folder, secret = sys.argv[1], sys.argv[2], sys.argv[3]
umask = 0o022
# One object per file: its mode, and whether it holds the password yet.
files = {}   # path -> inode
fds = {}     # descriptor -> inode
for name in os.listdir(folder):
    files[os.path.join(folder, name)] = {"mode": stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode), "secret": False}
problems = []
def check(inode, what):
    if inode["secret"] and inode["mode"] & 0o077:
        problems.append("%s: the password in a file of mode %04o" % (what, inode["mode"]))
call = re.compile(r'^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+)')
for line in open(trace, errors="replace"):
    m = call.match(line)
    if not m or int(m.group(3)) < 0:
        continue
    fn, args, ret = m.group(1), m.group(2), int(m.group(3))
    paths = re.findall(r'"((?:[^"\\]|\\.)*)"', args)
    if fn in ("open", "openat", "creat"):
        path = paths[0]
        mode = re.search(r', (0\d+)$', args)
        if "O_TMPFILE" in args and path.rstrip("/") == folder:
            fds[ret] = {"mode": int(mode.group(1), 8) & ~umask, "secret": False}
        elif path.startswith(folder + "/"):
            if path not in files:
                files[path] = {"mode": int(mode.group(1), 8) & ~umask if mode else 0o644, "secret": False}
            fds[ret] = files[path]
        else:
            fds.pop(ret, None)
    elif fn == "fchmod":
        fd, mode = args.split(", ")
        if int(fd) in fds:
            fds[int(fd)]["mode"] = int(mode, 8)
            check(fds[int(fd)], line.strip())
    elif fn in ("chmod", "fchmodat"):
        if paths and paths[-1] in files:
            files[paths[-1]]["mode"] = int(args.rsplit(", ", 1)[1].split(",")[0], 8)
            check(files[paths[-1]], line.strip())
    elif fn in ("link", "linkat"):
        source = re.match(r'/proc/self/fd/(\d+)$', paths[0])
        inode = fds.get(int(source.group(1))) if source else files.get(paths[0])
        if inode is not None:
            files[paths[-1]] = inode
            check(inode, line.strip())
    elif fn.startswith("rename"):
        if paths[0] in files:
            files[paths[-1]] = files.pop(paths[0])
    elif fn in ("write", "pwrite64", "writev"):
        fd = int(args.split(",")[0])
        if fd in fds and secret in args:
            fds[fd]["secret"] = True
            check(fds[fd], line.strip()[:120])
written = any(secret in l for l in open(trace, errors="replace") if re.match(r'^\d+\s+(write|pwrite64|writev)\(', l))
if not written:
    problems.append("no write of the password was seen")
print("\n".join(problems))
sys.exit(1 if problems else 0)
PY
  then ok; else fail "the password was readable by others in a file (see above)"; fi
  saved "under strace" 'watched-Secret-42'
else
  skip_missing "no strace (scripts/install-deps.sh installs it) or python3: the moment-by-moment check"
fi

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
  skip_missing "no network namespace for the upgrade with a piped password"
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
