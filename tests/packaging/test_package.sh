#!/usr/bin/env bash
# The Debian package as a user gets it: built with cpack from the build tree, holding what
# a desktop and Debian's tools expect, and clean for lintian (no error, no warning that the
# package's overrides file does not explain), its binaries hardened, its dependencies
# whole. Manual pages without groff warnings, the AppStream metadata valid. Parts whose tool is missing are skipped and said so.
#   test_package.sh SOURCE_DIR BUILD_DIR
set -u
. "$(dirname "$0")/../skip.sh"
src=$1
build=$2
fail=0
failed() { echo "FAIL: $*"; fail=1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# cpack takes what the build made; make sure the installed targets are up to date.
targets=(morvex morvex-cli morvex-devsim morvex-share morvex_packaging_files)
command -v ansible-galaxy >/dev/null && targets+=(morvex_ansible_collection)
cmake --build "$build" --target "${targets[@]}" >"$work/build.log" 2>&1 \
  || { cat "$work/build.log"; echo "FAIL: build"; exit 1; }
(cd "$work" && cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake") >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$work"/out/*.deb)
[ "$(basename "$deb")" = morvex_1.0.15-1_amd64.deb ] || failed "package file name: $(basename "$deb")"

# What is in it.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
for f in /usr/bin/morvex /usr/bin/morvex-cli /usr/bin/morvex-devsim /usr/libexec/morvex/morvex-share \
         /usr/share/man/man1/morvex.1.gz /usr/share/man/man1/morvex-cli.1.gz /usr/share/man/man1/morvex-devsim.1.gz \
         /usr/share/doc/morvex/changelog.Debian.gz /usr/share/doc/morvex/copyright \
         /usr/share/bash-completion/completions/morvex-cli \
         /usr/share/metainfo/invalid.morvex.Morvex.metainfo.xml \
         /usr/share/applications/morvex.desktop /usr/share/icons/hicolor/scalable/apps/morvex.svg \
         /usr/share/icons/hicolor/64x64/apps/morvex.png; do
  grep -qx "$f" "$work/files" || failed "not in the package: $f"
done
dpkg-deb -f "$deb" Recommends | grep -q 'fonts-noto-cjk | fonts-wqy-microhei' || failed "no CJK font recommended"
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -ge 5 ] || failed "no extended description"
# The Ansible collection, where ansible-core looks by default; ansible-core only suggested.
collection=/usr/share/ansible/collections/ansible_collections/morvex/device
if command -v ansible-galaxy >/dev/null; then
  for f in MANIFEST.json README.md plugins/modules/upgrade.py plugins/modules/info.py plugins/module_utils/morvex_cli.py; do
    grep -qx "$collection/$f" "$work/files" || failed "not in the package: $collection/$f"
  done
  ! grep -q "^$collection/tests" "$work/files" || failed "the collection's tests are in the package"
else
  skip_missing "ansible-galaxy is not installed (Debian package ansible-core): the package has no Ansible collection"
fi
dpkg-deb -f "$deb" Suggests | grep -qw 'ansible-core' || failed "ansible-core not suggested"
! dpkg-deb -f "$deb" Depends | grep -q 'ansible' || failed "the package depends on ansible"
# Samba's client library is linked by the share helper only; the dependency comes from it.
dpkg-deb -f "$deb" Depends | grep -q 'libsmbclient' || failed "no dependency on libsmbclient"
# What the programs link (found by dpkg-shlibdeps), and what Qt loads at run time as a
# plug-in: the SQLite driver of the history (libqt5sql5 only recommends it, and a host
# installed without recommended packages would have no history), the window's platform
# plug-ins (in libqt5gui5).
for dependency in libqt5sql5-sqlite libqt5sql5 libqt5gui5 libqt5widgets5 libqt5serialport5 libarchive libssl; do
  dpkg-deb -f "$deb" Depends | tr ',' '\n' | grep -q "^ *$dependency" || failed "no dependency on $dependency"
done

# Stripped binaries: no symbol table left.
dpkg-deb -x "$deb" "$work/root"
for b in bin/morvex bin/morvex-cli bin/morvex-devsim libexec/morvex/morvex-share; do
  if readelf -S "$work/root/usr/$b" | grep -qE '\.symtab|\.debug_'; then
    failed "$b is not stripped"
  fi
done
# Hardened binaries: they read archives, serial replies and network texts from outside.
# Debian's hardening-check wants each with PIE, the stack protector, fortified libc
# calls, read-only relocations and immediate binding (full RELRO); control-flow
# protection is not among Debian's default flags. The check itself is tried first on
# small programs, each built with one of the flags missing: every one must be refused.
if command -v hardening-check >/dev/null; then
  hardened() { hardening-check --quiet --nocfprotection "$1"; }
  printf '%s\n' '#include <stdio.h>' '#include <string.h>' \
    'int main(int argc, char **argv) { char b[64]; strcpy(b, argv[0]); printf("%s %d\n", b, argc); return b[0]; }' \
    >"$work/probe.c"
  flags="-O2 -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wl,-z,relro -Wl,-z,now"
  for without in "" -U_FORTIFY_SOURCE -fno-stack-protector -Wl,-z,norelro -Wl,-z,lazy -no-pie; do
    # shellcheck disable=SC2086 # the flags are words
    cc $flags $without "$work/probe.c" -o "$work/probe" 2>"$work/probe.log" || { cat "$work/probe.log"; failed "cc $without"; continue; }
    if [ -z "$without" ]; then
      hardened "$work/probe" >"$work/probe.log" || { cat "$work/probe.log"; failed "hardening-check refuses a hardened program"; }
    elif hardened "$work/probe" >/dev/null; then
      failed "hardening-check takes a program built with $without"
    fi
  done
  for b in bin/morvex bin/morvex-cli bin/morvex-devsim libexec/morvex/morvex-share; do
    hardened "$work/root/usr/$b" >"$work/hardening.log" || { cat "$work/hardening.log"; failed "$b is not hardened"; }
  done
else
  echo "SKIP: hardening-check is not installed (Debian package devscripts)"
fi

# The installed morvex-cli finds its share helper where the package puts it: a logon to a
# loopback address where no share answers fails as a logon, not for want of the helper.
if unshare --net true 2>/dev/null; then
  printf '\1\2\3' >"$work/FPGA_1_V2.bin"
  printf 'secret\n' >"$work/password" && chmod 600 "$work/password"
  unshare --net sh -c 'ip link set lo up 2>/dev/null; "$1"/usr/bin/morvex-cli upgrade "$2"/FPGA_1_V2.bin --ip 127.0.0.2 --share-password-file "$2"/password' \
    sh "$work/root" "$work" >"$work/logon.out" 2>&1
  grep -q 'cause: the share at 127.0.0.2 refused the account root, or did not answer' "$work/logon.out" \
    && ! grep -q 'share helper' "$work/logon.out" \
    || { cat "$work/logon.out"; failed "the installed morvex-cli and its share helper"; }
else
  skip_missing "no network namespace for the installed morvex-cli's logon"
fi

# ansible-doc finds the installed collection's modules.
if command -v ansible-doc >/dev/null && [ -d "$work/root$collection" ]; then
  HOME=$work ANSIBLE_HOME=$work/.ansible ANSIBLE_COLLECTIONS_PATH=$work/root/usr/share/ansible/collections \
    ansible-doc morvex.device.upgrade >"$work/doc.txt" 2>&1 && grep -q 'MORVEX.DEVICE.UPGRADE' "$work/doc.txt" \
    || { cat "$work/doc.txt"; failed "ansible-doc morvex.device.upgrade from the package"; }
fi

# Compressed the Debian way: gzip -9, no name and no time stamp in the header.
for gz in usr/share/doc/morvex/changelog.Debian.gz usr/share/man/man1/morvex-cli.1.gz; do
  header=$(od -An -tx1 -N10 "$work/root/$gz" | tr -d ' \n')
  [ "${header:6:2}" = 00 ] && [ "${header:8:8}" = 00000000 ] && [ "${header:16:2}" = 02 ] \
    || failed "$gz: not gzip -9n (header $header)"
done

# Manual pages: groff has nothing to say about them.
if command -v man >/dev/null; then
  for page in "$src"/packaging/man/*.1; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || failed "$(basename "$page"): $warnings"
  done
else
  skip_missing "man is not installed (Debian package man-db)"
fi

# AppStream metadata.
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$src/packaging/morvex.metainfo.xml" >"$work/appstream.log" 2>&1 \
    || { cat "$work/appstream.log"; failed "appstreamcli validate"; }
else
  skip_missing "appstreamcli is not installed (Debian package appstream)"
fi

# The desktop entry, with its actions for many devices and for a production station.
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$src/packaging/morvex.desktop" >"$work/desktop.log" 2>&1 \
    || { cat "$work/desktop.log"; failed "desktop-file-validate"; }
  grep -qx 'Exec=morvex --devices' "$src/packaging/morvex.desktop" || failed "no desktop action for many devices"
  grep -qx 'Exec=morvex --station' "$src/packaging/morvex.desktop" || failed "no desktop action for the station"
else
  skip_missing "desktop-file-validate is not installed (Debian package desktop-file-utils)"
fi

# Every override carries its reason: a comment right above it.
awk '/^[[:space:]]*$/ { reason = 0; next }
     /^#/ { reason = 1; next }
     { if (!reason) { print "override without a reason: " $0; bad = 1 } }
     END { exit bad }' "$src/packaging/lintian-overrides" || fail=1

if command -v lintian >/dev/null; then
  # Overrides come from the package itself (/usr/share/lintian/overrides/morvex); one
  # that no longer matches anything is reported too, so that the file does not rot.
  lintian --display-info "$deb" >"$work/lintian.log" 2>&1
  grep -E '^(E|W): |unused-override|mismatched-override' "$work/lintian.log" >"$work/lintian.bad"
  if [ -s "$work/lintian.bad" ]; then
    cat "$work/lintian.bad"
    failed "lintian"
  fi
  grep -E '^[EW]: |^I: ' "$work/lintian.log" | head -20
else
  skip_missing "lintian is not installed (Debian package lintian)"
fi

[ $fail -eq 0 ] && echo "package: $(basename "$deb"), all checks passed"
exit $fail
