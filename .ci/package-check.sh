#!/usr/bin/env bash
# Packaging check: lints the manual page, builds the release launcher into its own build tree,
# packs it with `cpack -G DEB`, checks the package's contents (the launcher static, the unit in
# systemd's system unit directory, the copyright holding the LICENSE, no dependency, and control
# files of exactly control, md5sums and the three maintainer scripts postinst, prerm and postrm,
# the scripts 0755 and the rest 0644) and runs lintian on it, which must report no error and no
# warning. Then it installs the package on this machine, runs the installed
# /usr/bin/ovra-launcher without an argument and on the example configuration, checks that the
# unit was neither enabled nor started, verifies the installed unit with systemd-analyze, and
# removes, then purges the package: each dpkg step without a word on standard error, and nothing
# of the package left after the purge (its files, dpkg's record, deb-systemd-helper's). This
# machine is not booted with systemd, so the scripts' systemd steps are skipped here; under a
# booted systemd, tests/systemd/package_lifecycle.sh runs the package's whole life cycle.
# Before installing, it packs the arm64 launcher of a cross build (the arm64 preset without its
# stand-ins) the same way and checks that package too: arm64, the same files, the launcher a
# static aarch64 binary, no dependency, the same control files, lintian as clean; it is not
# installed. Needs lintian (and dpkg-dev, file) and the aarch64-linux-gnu cross compiler;
# installing needs root, and without it the check ends after the packages' contents.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/package-check
installed=/usr/bin/ovra-launcher
# Where the build puts the unit: the directory systemd's pkg-config file names.
unit_dir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || true)
unit=${unit_dir:-/lib/systemd/system}/ovra-launcher.service
doc=/usr/share/doc/ovra-launcher
example=$doc/examples/config.json
manpage=/usr/share/man/man1/ovra-launcher.1.gz
override=/usr/share/lintian/overrides/ovra-launcher
# deb-systemd-helper's record of the links the unit's [Install] section makes, from postinst.
dsh_state=/var/lib/systemd/deb-systemd-helper-enabled

fail() {
    echo "package-check: $*" >&2
    exit 1
}

# The control files, as "MODE NAME" lines in name order: control and md5sums, and the
# maintainer scripts, executable, that reload systemd, stop the service on removal and remove
# the unit's links on purge (contrib/debian).
expected_control='-rw-r--r-- control
-rw-r--r-- md5sums
-rwxr-xr-x postinst
-rwxr-xr-x postrm
-rwxr-xr-x prerm'
control_files() {
    dpkg-deb --ctrl-tarfile "$1" | tar -tv | awk '$6 != "./" { sub(/^\.\//, "", $6); print $1, $6 }' |
        sort -k2
}
check_control_files() {
    local found
    found=$(control_files "$1")
    [ "$found" = "$expected_control" ] || fail "$1: control files not as expected:"$'\n'"$(
        diff <(echo "$expected_control") <(echo "$found") || true)"
}

# Any error or warning fails the check; informational tags do not.
lint_deb() {
    local lint lint_status=0
    lint=$(lintian --fail-on error,warning --tag-display-limit 0 "$1" 2>&1) || lint_status=$?
    lint=$(grep -v '^running with root privileges is not recommended!$' <<<"$lint" || true)
    if [ "$lint_status" != 0 ] || grep -q '^[EW]: ' <<<"$lint"; then
        fail "lintian $1 (status $lint_status):"$'\n'"$lint"
    fi
    echo "package-check: lintian $(basename "$1"): no error, no warning${lint:+; besides:}"
    [ -z "$lint" ] || echo "$lint"
}

if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z man/ovra-launcher.1 2>&1)
    [ -z "$warnings" ] || fail "groff warns about man/ovra-launcher.1:"$'\n'"$warnings"
fi

# Configures PRESET into BUILD (with further cmake arguments), builds, packs, and sets `deb` to
# the one package made.
build_deb() {
    local preset=$1 dir=$2
    shift 2
    cmake --preset "$preset" -B "$dir" "$@"
    cmake --build "$dir" -j "$(nproc)"
    rm -rf "$dir/packages"
    cpack -G DEB --config "$dir/CPackConfig.cmake" -B "$dir/packages"
    local debs=("$dir"/packages/ovra-launcher_*.deb)
    if [ "${#debs[@]}" != 1 ] || [ ! -f "${debs[0]}" ]; then
        fail "expected one .deb from $preset, found: ${debs[*]}"
    fi
    deb=${debs[0]}
}

build_deb release "$build"

dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for path in "$installed" "$manpage" "$unit" "$example" "$doc/copyright" "$doc/changelog.gz" \
    "$override"; do
    grep -qx "\.$path" <<<"$contents" || fail "$deb lacks $path"
done
! grep -q 'ovra-server\|ovra-client' <<<"$contents" || fail "$deb holds a companion program"
# The launcher is linked statically: it needs nothing from the system, so the package depends on
# nothing.
depends=$(dpkg-deb --field "$deb" Depends)
[ -z "$depends" ] || fail "$deb depends on: $depends"
check_control_files "$deb"
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
linkage=$(file -b "$unpacked$installed")
# The copyright file's license paragraph is the LICENSE's text, line for line.
license=$(awk '/^License: /{n++} n == 2 && !/^License: / {
    sub(/^ /, ""); if ($0 == ".") $0 = ""; print }' "$unpacked$doc/copyright")
expected=$(sed '1,/^Copyright/d' LICENSE | sed '1{/^$/d}')
rm -rf "$unpacked"
grep -q 'statically linked' <<<"$linkage" || fail "the packaged launcher is not static: $linkage"
[ "$license" = "$expected" ] || fail "$doc/copyright does not hold the LICENSE's text"

command -v lintian >/dev/null || fail "lintian is not installed (apt-get install lintian)"
lint_deb "$deb"

# The arm64 package: the same launcher cross-built, packed the same way. dpkg cannot install it
# here, so its checks end with lintian.
command -v aarch64-linux-gnu-g++ >/dev/null || fail "no cross compiler (apt-get install" \
    "g++-aarch64-linux-gnu libc6-dev-arm64-cross libstdc++-12-dev-arm64-cross)"
arm64_build=build/package-check-arm64
amd64_deb=$deb
build_deb arm64 "$arm64_build" -DOVRA_STANDINS=OFF
arm64_deb=$deb
deb=$amd64_deb
dpkg-deb --info "$arm64_deb"
[ "$(dpkg-deb --field "$arm64_deb" Architecture)" = arm64 ] ||
    fail "$arm64_deb is for $(dpkg-deb --field "$arm64_deb" Architecture), not arm64"
[[ $arm64_deb == *_arm64.deb ]] || fail "$arm64_deb is not named for arm64"
arm64_contents=$(dpkg-deb --contents "$arm64_deb" | awk '{print $6}')
[ "$arm64_contents" = "$contents" ] || fail "$arm64_deb does not hold the files of $deb:"$'\n'"$(
    diff <(echo "$contents") <(echo "$arm64_contents") || true)"
depends=$(dpkg-deb --field "$arm64_deb" Depends)
[ -z "$depends" ] || fail "$arm64_deb depends on: $depends"
check_control_files "$arm64_deb"
unpacked=$(mktemp -d)
dpkg-deb -x "$arm64_deb" "$unpacked"
linkage=$(file -b "$unpacked$installed")
rm -rf "$unpacked"
grep -q 'ARM aarch64' <<<"$linkage" && grep -q 'statically linked' <<<"$linkage" ||
    fail "the arm64 package's launcher is not a static aarch64 binary: $linkage"
echo "package-check: $(basename "$arm64_deb"): $linkage"
lint_deb "$arm64_deb"

if [ "$(id -u)" != 0 ]; then
    echo "package-check: not root, so the package is not installed"
    exit 0
fi
for path in "$installed" "$unit"; do
    if [ -e "$path" ] && ! dpkg-query -W ovra-launcher >/dev/null 2>&1; then
        fail "$path exists and belongs to no ovra-launcher package; leaving it alone"
    fi
done

# Runs dpkg with the arguments given; any word on its standard error (a maintainer script's
# complaint, or a command it lacks) fails the check.
quiet_dpkg() {
    local err status=0
    { err=$(dpkg "$@" 2>&1 >&3) || status=$?; } 3>&1
    if [ "$status" != 0 ] || [ -n "$err" ]; then
        fail "dpkg $* (status $status):"$'\n'"$err"
    fi
}

# Whatever of the package is on this machine: dpkg's record, its files, deb-systemd-helper's
# record of the unit, links to the unit under /etc/systemd/system, the unit's state directory.
leftovers() {
    dpkg-query -W -f='${Status}\n' ovra-launcher 2>/dev/null || true
    find /var/lib/dpkg/info -name 'ovra-launcher.*' 2>/dev/null
    find "$dsh_state" /etc/systemd/system -name 'ovra-launcher.service*' 2>/dev/null
    for path in "$installed" "$unit" "$doc" "$manpage" "$override" /var/lib/ovra-launcher \
        /var/lib/private/ovra-launcher; do
        [ ! -e "$path" ] && [ ! -L "$path" ] || echo "$path"
    done
}
# A package left by an earlier run cut short is purged first; anything else of it stops the check.
if dpkg-query -W ovra-launcher >/dev/null 2>&1; then
    quiet_dpkg -P ovra-launcher
fi
left=$(leftovers)
[ -z "$left" ] || fail "before installing, already here:"$'\n'"$left"

quiet_dpkg -i "$deb"
trap 'dpkg -P ovra-launcher >/dev/null 2>&1 || true' EXIT
# postinst recorded the links that `systemctl enable` would make, for a purge to remove.
if command -v deb-systemd-helper >/dev/null; then
    [ -f "$dsh_state/ovra-launcher.service.dsh-also" ] ||
        fail "postinst left no $dsh_state/ovra-launcher.service.dsh-also"
fi

status=0
out=$("$installed" 2>&1) || status=$?
echo "$out"
[ "$status" = 1 ] || fail "$installed without an argument exited with $status, not 1"
grep -Eqx "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} usage: $installed <config.json>" \
    <<<"$out" || fail "$installed without an argument did not print the usage line"

# The example configuration is one the launcher takes: it writes every entry's instance file and
# stops in order on SIGTERM. Its companions need not be here; their starts fail and are retried.
run=$(mktemp -d)
trap 'kill "$launcher_pid" 2>/dev/null || true; rm -rf "$run"; dpkg -P ovra-launcher >/dev/null 2>&1 || true' EXIT
entries=$(python3 -c 'import json, sys; c = json.load(open(sys.argv[1]))
print(len(c.get("servers") or []) + len(c.get("clients") or []))' "$example")
(cd "$run" && exec "$installed" "$example" 2>log) &
launcher_pid=$!
for ((i = 0; i < 100; i++)); do
    [ "$(grep -c ' config -> tmp/' "$run/log")" -ge "$entries" ] && break
    sleep 0.1
done
kill -TERM "$launcher_pid"
status=0
wait "$launcher_pid" || status=$?
[ "$(grep -c ' config -> tmp/' "$run/log")" = "$entries" ] && [ "$status" = 0 ] &&
    ! grep -q ' error: ' "$run/log" ||
    fail "$installed $example (status $status, $entries entries):"$'\n'"$(cat "$run/log")"
[ "$(find "$run/tmp" -name '*.json' | wc -l)" = "$entries" ] || fail "$example: not $entries instance files"
echo "package-check: $example: $entries instance files written, stopped with status 0"

# The package installs the unit but neither enables nor starts it: it needs
# /etc/ovra-launcher/config.json first.
wants=$(find /etc/systemd/system -name ovra-launcher.service 2>/dev/null || true)
[ -z "$wants" ] || fail "the package enabled the unit: $wants"
if [ -d /run/systemd/system ]; then
    [ "$(systemctl is-enabled ovra-launcher 2>&1 || true)" = disabled ] ||
        fail "systemctl is-enabled ovra-launcher: $(systemctl is-enabled ovra-launcher 2>&1 || true)"
    ! systemctl is-active -q ovra-launcher || fail "the package started the unit"
fi
echo "package-check: $unit installed, not enabled"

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
command -v systemd-analyze >/dev/null || fail "systemd-analyze is not installed (package systemd)"
messages=$(systemd-analyze verify --man="$man_check" "$unit" 2>&1) ||
    fail "systemd-analyze verify $unit failed:"$'\n'"$messages"
[ -z "$messages" ] || fail "systemd-analyze verify $unit:"$'\n'"$messages"
echo "package-check: systemd-analyze verify $unit: no complaints"

# Removed, the package keeps only what a purge needs: its postrm and dpkg's record of it.
quiet_dpkg -r ovra-launcher
for path in "$installed" "$unit" "$doc"; do
    [ ! -e "$path" ] || fail "$path is still there after dpkg -r"
done
status=$(dpkg-query -W -f='${Status}' ovra-launcher 2>&1 || true)
[ "$status" = "deinstall ok config-files" ] || fail "after dpkg -r, dpkg says: $status"
echo "package-check: dpkg -r: files gone, the package's state $status"
quiet_dpkg -P ovra-launcher
trap 'rm -rf "$run"' EXIT
left=$(leftovers)
[ -z "$left" ] || fail "after dpkg -P, still here:"$'\n'"$left"
echo "package-check: dpkg -P: nothing of the package left"
echo "package-check: passed"
