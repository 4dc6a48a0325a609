#!/usr/bin/env bash
# morvex-cli's bash completion as bash-completion loads it: commands, each command's
# options, values of --frame and --baud (also after '='), serial ports for --port,
# firmware files (*.bin, *.BIN), bundles (*.mvx) and folders for upgrade's FILE, and
# nothing after an option that takes a version, a number or free text.
#   test_completion.sh COMPLETION_FILE
set -u
. "$(dirname "$0")/../skip.sh"
completion=$1
loader=/usr/share/bash-completion/bash_completion
[ -r "$loader" ] || { skip_missing "bash-completion is not installed (Debian package bash-completion)"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/images" "$work/images/older"
touch "$work/images/MCU_MAIN_V1.bin" "$work/images/FPGA_1.BIN" "$work/images/notes.txt" "$work/images/EDID.hex" \
  "$work/images/release.mvx"

bash --norc --noprofile -s "$completion" "$loader" "$work/images" <<'SCRIPT'
set -u
. "$2" 2>/dev/null
. "$1"
cd "$3"
fail=0
# complete LINE: the words COMPREPLY gets for the cursor at the end of LINE, sorted.
complete_line() {
  COMP_LINE=$1
  COMP_POINT=${#COMP_LINE}
  read -r -a COMP_WORDS <<<"$COMP_LINE"
  [[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _morvex_cli morvex-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
expect() {
  local got
  got=$(complete_line "$1")
  if [ "$got" != "$2" ]; then
    echo "FAIL: '$1' completes to '$got', expected '$2'"
    fail=1
  fi
}
expect 'morvex-cli ' '--help --version account bundle discover help history inventory ports upgrade version'
expect 'morvex-cli up' 'upgrade'
expect 'morvex-cli upgrade --fr' '--frame'
expect 'morvex-cli version --' '--baud --frame --ip --json --port --record --trace'
expect 'morvex-cli upgrade x.bin --d' '--discover --dry-run'
expect 'morvex-cli discover --' '--json --trace --wait'
expect 'morvex-cli acc' 'account'
expect 'morvex-cli account ' 'set show'
expect 'morvex-cli account set --' '--password-file --user'
expect 'morvex-cli account set --user ' ''
expect 'morvex-cli account show ' ''
expect 'morvex-cli upgrade MCU_MAIN_V1.bin --frame ' '13 18'
expect 'morvex-cli version --frame=1' '13 18'
expect 'morvex-cli version --baud 11' '115200'
# upgrade takes images and bundles
expect 'morvex-cli upgrade ' 'FPGA_1.BIN MCU_MAIN_V1.bin older release.mvx'
expect 'morvex-cli upgrade x.bin r' 'release.mvx'
# A version, a number or free text: nothing, and no file names
for line in 'upgrade x.bin --expect-version ' 'upgrade x.bin --expect-version=' 'upgrade x.bin --jobs ' \
            'upgrade x.bin --wait ' 'discover --wait=' 'history --limit ' 'history --limit=' \
            'history --since ' 'bundle create --release ' 'bundle create --requires-mcu '; do
  expect "morvex-cli $line" ''
done
expect 'morvex-cli upgrade M' 'MCU_MAIN_V1.bin'
expect 'morvex-cli upgrade x.bin --ip ' ''
expect 'morvex-cli history --' '--csv --device --history --json --limit --part --result --since --unit'
expect 'morvex-cli inventory --' '--by --csv --history --json'
expect 'morvex-cli inventory --by ' 'device unit'
expect 'morvex-cli history --result=f' 'failure'
expect 'morvex-cli history --part MCU_M' 'MCU_MAIN'
expect 'morvex-cli history --device ' ''
expect 'morvex-cli bundle ' 'create show verify'
expect 'morvex-cli bundle create --r' '--release --requires-mcu'
expect 'morvex-cli bundle verify x.mvx --' '--allow-unsigned --json --trust-key'
expect 'morvex-cli bundle show x.mvx --' '--json --trust-key'
expect 'morvex-cli bundle create -o r.mvx --release 1 ' 'FPGA_1.BIN MCU_MAIN_V1.bin older'
expect 'morvex-cli bundle verify ' 'older release.mvx'
expect 'morvex-cli bundle create --sign ' 'older'
# Serial ports: whatever of these the machine has, and nothing else.
ports=$(for p in /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM* /dev/ttyS*; do [ -e "$p" ] && echo "$p"; done | sort | tr '\n' ' ' | sed 's/ $//')
expect 'morvex-cli upgrade x.bin --port ' "$ports"
expect 'morvex-cli version --port=' "$ports"
[ $fail -eq 0 ] && echo "completion: all cases passed"
exit $fail
SCRIPT
