#!/usr/bin/env bash
# Packaging check: lints the manual page, builds the release launcher into its own build tree,
# packs it with `cpack -G DEB`, checks that the packaged launcher is static and depends on
# nothing, installs the package on this machine, runs the installed
# /usr/bin/ovra-launcher once without an argument, verifies the example systemd unit against
# the installed files, and removes the package again. Installing needs root; without it the
# check ends after the package's contents.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/package-check
installed=/usr/bin/ovra-launcher
unit=/usr/share/doc/ovra-launcher/examples/ovra-launcher.service
manpage=/usr/share/man/man1/ovra-launcher.1.gz

fail() {
    echo "package-check: $*" >&2
    exit 1
}

if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z man/ovra-launcher.1 2>&1)
    [ -z "$warnings" ] || fail "groff warns about man/ovra-launcher.1:"$'\n'"$warnings"
fi

cmake --preset release -B "$build"
cmake --build "$build" -j "$(nproc)"
rm -rf "$build/packages"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build/packages"
debs=("$build"/packages/ovra-launcher_*.deb)
if [ "${#debs[@]}" != 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "expected one .deb, found: ${debs[*]}"
fi
deb=${debs[0]}

dpkg-deb --info "$deb"
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for path in "$installed" "$manpage" "$unit"; do
    grep -qx "\.$path" <<<"$contents" || fail "$deb lacks $path"
done
! grep -q 'ovra-server\|ovra-client' <<<"$contents" || fail "$deb holds a companion program"
# The launcher is linked statically: it needs nothing from the system, so the package depends on
# nothing.
depends=$(dpkg-deb --field "$deb" Depends)
[ -z "$depends" ] || fail "$deb depends on: $depends"
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
linkage=$(file -b "$unpacked$installed")
rm -rf "$unpacked"
grep -q 'statically linked' <<<"$linkage" || fail "the packaged launcher is not static: $linkage"

if [ "$(id -u)" != 0 ]; then
    echo "package-check: not root, so the package is not installed"
    exit 0
fi
if [ -e "$installed" ] && ! dpkg-query -W ovra-launcher >/dev/null 2>&1; then
    fail "$installed exists and belongs to no ovra-launcher package; leaving it alone"
fi

dpkg -i "$deb"
trap 'dpkg -r ovra-launcher >/dev/null 2>&1 || true' EXIT

status=0
out=$("$installed" 2>&1) || status=$?
echo "$out"
[ "$status" = 1 ] || fail "$installed without an argument exited with $status, not 1"
grep -Eqx "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} usage: $installed <config.json>" \
    <<<"$out" || fail "$installed without an argument did not print the usage line"

# dpkg can be set to leave manual pages out (path-exclude), as slim container images do.
man_check=no
if dpkg-query -W -f='${Status}' man-db 2>/dev/null | grep -q 'ok installed'; then
    if [ -e "$manpage" ]; then
        found=$(man -w ovra-launcher) || fail "man -w ovra-launcher finds no page"
        [ "$found" = "$manpage" ] || fail "man -w ovra-launcher found $found, not $manpage"
        man_check=yes
        echo "package-check: man -w ovra-launcher: $found"
    else
        echo "package-check: dpkg left out $manpage here; man -w not checked"
    fi
fi

# verify exits 0 after a directive it ignores as malformed, so any message counts as a failure.
if command -v systemd-analyze >/dev/null; then
    messages=$(systemd-analyze verify --man="$man_check" "$unit" 2>&1) ||
        fail "systemd-analyze verify $unit failed:"$'\n'"$messages"
    [ -z "$messages" ] || fail "systemd-analyze verify $unit:"$'\n'"$messages"
    echo "package-check: systemd-analyze verify $unit: no complaints"
fi

dpkg -r ovra-launcher
trap - EXIT
[ ! -e "$installed" ] || fail "$installed is still there after dpkg -r"
echo "package-check: passed"
