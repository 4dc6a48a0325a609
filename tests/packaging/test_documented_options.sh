#!/usr/bin/env bash
# Every option the manual pages (morvex-cli.1, morvex-devsim.1, morvex.1), the README's and docs/'s
# example command lines use is one the program's own parser accepts. Each option is put
# to the built program in a command line that is refused whatever happens, so nothing is
# ever sent and no device or port is touched:
#   morvex-cli COMMAND OPTION --morvex-test-end   the parser reads the option (taking the
#       next word as its value where it takes one) and stops at the first word it does not
#       know: the option must not be that word ("unknown option for COMMAND: OPTION")
#   morvex-devsim --morvex-test-end OPTION        the parser lists every unknown option
#       and exits: the option must not be among them
# An option is checked with the command it stands beside (a synopsis line, an example);
# alone (a page's list of options), some command must take it. The window takes --devices
# and --station, read straight from its arguments (src/app/main.cpp), and after --station
# the station's options (src/station/stationoptions.cpp).
# Where a page lists an option with its value (.BI) or without one (.B, .BR), the parser
# must agree: given "--option=x", a flag is refused for its value and an option with a
# value is not; a flag alone is not missing its value.
# And every option of morvex-cli --help is in the manual page's synopsis and the completion
# for the same command (see below).
#   test_documented_options.sh SOURCE_DIR MORVEX_CLI MORVEX_DEVSIM
set -u
src=$1
cli=$2
devsim=$3
sentinel=--morvex-test-end
commands='upgrade version discover ports account history inventory bundle station help'

# Lines of "PROGRAM COMMAND OPTION KIND WHERE" (COMMAND "-" where none stands beside it;
# KIND value, flag or "-" where the text does not say).
extract() {
  # Roff: in the synopsis, ".B morvex-cli CMD" names the command of the lines up to the
  # next .br; a line that names a program gives it the options after it; other options
  # are the page's own program's, except in examples (.nf to .fi), where they belong to
  # other programs (unshare, ip).
  local f
  for f in morvex-cli:cli morvex-devsim:devsim morvex:window; do
    sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\e$/\\/' "$src/packaging/man/${f%%:*}.1" |
      awk -v page="${f#*:}" -v where="${f%%:*}.1" -v commands="$commands" '
        BEGIN { split(commands, c, " "); for (i in c) known[c[i]] = 1; prog = page; cmd = "-" }
        /^\.SH/ { synopsis = ($2 == "SYNOPSIS") }
        /^\.nf/ { example = 1 }
        /^\.fi/ { example = 0 }
        function scan(line, lineno,    n, w, i, p, k, o, kind) {
          n = split(line, w, /[ \t"()\[\]|,]+/)
          p = example ? "" : prog; k = cmd
          for (i = 1; i <= n; ++i) {
            if (w[i] == "morvex-cli") { p = "cli"; k = (i < n && (w[i+1] in known)) ? w[i+1] : "-"; continue }
            if (w[i] == "morvex-devsim") { p = "devsim"; k = "-"; continue }
            if (p != "" && w[i] ~ /^--[a-z0-9][a-z0-9-]*/) {
              o = w[i]; sub(/=.*/, "", o); sub(/[^a-z0-9-].*$/, "", o)
              # A list entry (the line after .TP): ".BI --option VALUE" or ".B --option"
              kind = "-"
              if (entry && i == 2 && w[1] == ".BI") kind = "value"
              if (entry && i == 2 && w[1] == ".B" && n == 2) kind = "flag"
              if (o != "--option") print p, k, o, kind, where ":" lineno
            }
          }
        }
        /^\.(br|SH|SS|PP|TP)/ { prog = page; cmd = "-" }
        synopsis && /^\.B morvex-cli( |$)/ { prog = "cli"; cmd = ($3 in known) ? $3 : "-"; next }
        { held = held $0; if (held ~ /\\$/) { sub(/\\$/, " ", held); next } scan(held, NR); held = "" }
        { entry = ($0 ~ /^\.TP/) }'
  done
  # The README and docs/: their indented example lines (a trailing backslash continues one); options
  # before a program's name belong to other programs (unshare, ip).
  awk -v commands="$commands" '
    BEGIN { split(commands, c, " "); for (i in c) known[c[i]] = 1 }
    /^    / {
      held = held $0; if (held ~ /\\$/) { sub(/\\$/, " ", held); next }
      n = split(held, w, /[ \t"()\[\]|,;&]+/); p = ""; k = "-"
      for (i = 1; i <= n; ++i) {
        if (w[i] ~ /(^|\/)morvex-cli$/) { p = "cli"; k = (i < n && (w[i+1] in known)) ? w[i+1] : "-"; continue }
        if (w[i] ~ /(^|\/)morvex-devsim$/) { p = "devsim"; k = "-"; continue }
        if (p != "" && w[i] ~ /^--[a-z0-9][a-z0-9-]*/) {
          o = w[i]; sub(/=.*/, "", o); sub(/[^a-z0-9-].*$/, "", o); f = FILENAME; sub(/.*\//, "", f); print p, k, o, "-", f ":" FNR
        }
      }
      held = ""
      next
    }
    { held = "" }' "$src/README.md" "$src"/docs/*.md
}

# cli_run COMMAND ARG...: morvex-cli's words for a command line it refuses.
cli_run() {
  local command=$1; shift
  if [ "$command" = account ]; then
    timeout 10 "$cli" account set "$@" "$sentinel" 2>&1 </dev/null
  elif [ "$command" = bundle ]; then
    # bundle's options belong to its actions: taken when one of them takes it
    local action out
    for action in create show verify; do
      out=$(timeout 10 "$cli" bundle "$action" "$@" "$sentinel" 2>&1 </dev/null)
      grep -q "unknown option for bundle $action: ${1%%=*}\([^a-z0-9-]\|$\)" <<<"$out" || { echo "$out"; return; }
    done
    echo "unknown option for bundle: ${1%%=*}"
  else
    timeout 10 "$cli" "$command" "$@" "$sentinel" 2>&1 </dev/null
  fi
}

# cli_takes COMMAND OPTION KIND: whether morvex-cli's parser reads OPTION for COMMAND,
# as a flag or with a value as the page says.
cli_takes() {
  local out
  [ "$1" != help ] || return 1
  out=$(cli_run "$1" "$2")
  ! grep -qE "unknown (option for [a-z]+: $2([^a-z0-9-]|$)|command)" <<<"$out" || return 1
  out=$(cli_run "$1" "$2=x")
  case $3 in
    value) ! grep -q -- "$2 takes no value" <<<"$out" ;;
    flag) grep -q -- "$2 takes no value" <<<"$out" ;;
  esac
}

check_one() {  # check_one PROGRAM COMMAND OPTION KIND
  local out c
  case $1 in
    window)
      case $3 in
        --devices | --station) [ "$4" != value ] && grep -q "\"$3\"" "$src/src/app/main.cpp" ;;
        *) grep -q "QStringLiteral(\"$3\")" "$src/src/station/stationoptions.cpp" ;;
      esac
      ;;
    devsim)
      out=$(timeout 10 "$devsim" "$sentinel" "$3" 2>&1 </dev/null)
      # "Unknown option 'x'." or "Unknown options: x, y."
      ! grep -qE "Unknown option(s:|) .*'?${3#--}('|,|\.)" <<<"$out" || return 1
      case $4 in
        value) out=$(timeout 10 "$devsim" "$sentinel" "$3=x" 2>&1 </dev/null)
               ! grep -q "Unexpected value after '$3'" <<<"$out" ;;
        flag) ! grep -q "Missing value after '$3'" <<<"$out" ;;
      esac
      ;;
    cli)
      case $3 in
        --help | --version) timeout 10 "$cli" "$3" >/dev/null 2>&1; return ;;
      esac
      if [ "$2" != - ]; then cli_takes "$2" "$3" "$4"; return; fi
      for c in $commands; do cli_takes "$c" "$3" "$4" && return 0; done
      return 1
      ;;
  esac
}

list=$(extract | sort -u -k1,4)
[ -n "$list" ] || { echo "FAIL: no options found in the pages"; exit 1; }
passed=0
failed=0
while read -r prog cmd option kind where; do
  if check_one "$prog" "$cmd" "$option" "$kind"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    label=$prog
    [ "$cmd" != - ] && label="$prog $cmd"
    case $kind in value) label="$label, with a value" ;; flag) label="$label, without a value" ;; esac
    echo "FAIL: $where: $option ($label) is not an option the program takes so"
  fi
done <<<"$list"
echo "$passed options checked, $failed not taken"

# The other way round: every option on a usage line of --help is in that command's
# synopsis in morvex-cli.1 and among the options the completion offers for it. Lines of
# "COMMAND OPTION", COMMAND being "bundle_create", "account_set", ... and "-" for the
# program's own options (help, --help, --version). -h is --help's short spelling and is
# left to it.
usage_options() {
  awk '
    function scan(line,    n, w, i) {
      n = split(line, w, /[ \t\[\]()|.,"]+/)
      for (i = 1; i <= n; ++i) {
        if (w[i] == "morvex-cli") {
          cmd = w[i + 1]
          if (cmd == "bundle" || cmd == "account") cmd = cmd "_" w[i + 2]
          if (cmd !~ /^[a-z]/ || cmd == "help") cmd = "-"
        } else if (w[i] ~ /^(--[a-z][a-z0-9-]*|-[a-z])$/ && w[i] != "-h") {
          print cmd, w[i]
        }
      }
    }
    '"$1"
}
help_list=$("$cli" --help | usage_options '
    /^Usage:/ { on = 1; next }
    on && /^$/ { exit }
    on { scan($0) }')
synopsis_list=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\&//g' "$src/packaging/man/morvex-cli.1" | usage_options '
    /^\.SH/ { on = ($2 == "SYNOPSIS"); next }
    on { scan($0) }')
[ -n "$help_list" ] && [ -n "$synopsis_list" ] || { echo "FAIL: no usage lines read"; exit 1; }
loader=/usr/share/bash-completion/bash_completion
completion=$src/packaging/completion/morvex-cli
# offered COMMAND: what the completion offers after "morvex-cli COMMAND -"
offered() {
  local words="morvex-cli ${1//_/ } -"
  [ "$1" = - ] && words="morvex-cli -"
  bash --norc --noprofile -c '
    . "$1" 2>/dev/null; . "$2"
    read -r -a COMP_WORDS <<<"$3"; COMP_LINE=$3; COMP_POINT=${#3}; COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _morvex_cli morvex-cli - "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' sh "$loader" "$completion" "$words"
}
[ -r "$loader" ] || echo "SKIP: bash-completion is not installed: the completion is not compared with --help"
# Each command's offers, asked once.
declare -A offers
if [ -r "$loader" ]; then
  for cmd in $(cut -d' ' -f1 <<<"$help_list" | sort -u); do offers[$cmd]=$(offered "$cmd"); done
fi
undocumented=0
while read -r cmd option; do
  label="morvex-cli ${cmd//_/ } $option"
  [ "$cmd" = - ] && label="morvex-cli $option"
  grep -qx -- "$cmd $option" <<<"$synopsis_list" \
    || { echo "FAIL: $label is in --help, not in morvex-cli.1's synopsis"; undocumented=1; }
  if [ -r "$loader" ]; then
    grep -qx -- "$option" <<<"${offers[$cmd]}" \
      || { echo "FAIL: $label is in --help, the completion does not offer it"; undocumented=1; }
  fi
done <<<"$(sort -u <<<"$help_list")"
echo "$(sort -u <<<"$help_list" | wc -l) options of --help compared with the manual page and the completion"
[ "$failed" -eq 0 ] && [ "$undocumented" -eq 0 ]
