#!/usr/bin/env bash
# Every manual page clean for mandoc's checker: no error and no warning, and none of its
# style notes either (a second .nf inside an example block, which swallows the prose after
# it), except long source lines, which the formatter fills anyway.
#   test_manpages.sh MAN_DIR
set -u
dir=$1
command -v mandoc >/dev/null || { echo "SKIP: mandoc is not installed (Debian package mandoc)"; exit 77; }
fail=0
pages=("$dir"/*.[1-8])
[ -e "${pages[0]}" ] || { echo "FAIL: no manual pages in $dir"; exit 1; }
for page in "${pages[@]}"; do
  notes=$(mandoc -Tlint -W style "$page" 2>&1 | grep -v ': STYLE: input text line longer than 80 bytes')
  if [ -n "$notes" ]; then
    echo "$notes"
    echo "FAIL: $(basename "$page")"
    fail=1
  fi
done
[ $fail -eq 0 ] && echo "manual pages: ${#pages[@]} clean for mandoc -Tlint"
exit $fail
