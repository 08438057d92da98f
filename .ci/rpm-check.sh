#!/usr/bin/env bash
# RPM check: builds the release launcher and the arm64 preset's cross-built one into build trees
# of its own, packs each with `cpack -G RPM`, and checks both packages: the file name and the
# header (version, release, architecture, license, URL, packager, summary, description, changelog,
# no dependency but /bin/sh for the scriptlets), rpmlint with no error but no-signature (its
# settings and every report kept, with the reasons, in contrib/rpm/), `rpm -qlp` against
# .ci/rpm-check/files and `rpm -qp --scripts` against the scriptlets .ci/rpm-check/scripts names.
# Then it installs the x86_64 package with rpm into scratch roots under the build tree (a static
# busybox as /bin/sh, a stand-in systemctl that logs its arguments, rpm's own database there),
# reinstalls it (the upgrade path of the scriptlets) and erases it, once with systemd running,
# once with systemctl but no systemd running, once without either: the files in place after the
# install, the systemctl calls of each step as expected, and nothing of the package left after
# the erase. The aarch64 package is installed into a bare root the same way: its launcher must be
# a static aarch64 binary. Needs rpm (rpmbuild), rpmlint, file, busybox-static and the
# aarch64-linux-gnu cross compiler; installing into the roots needs root (chroot), and without it
# the check ends after the packages' contents.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C  # the lists compared are sorted byte by byte

build=build/rpm-check
arm64_build=build/rpm-check-arm64
expected=.ci/rpm-check
unit=/usr/lib/systemd/system/ovra-launcher.service
launcher=/usr/bin/ovra-launcher
license=/usr/share/licenses/ovra-launcher/LICENSE

fail() {
    echo "rpm-check: $*" >&2
    exit 1
}

for tool in rpmbuild rpm rpmlint file busybox; do
    command -v "$tool" >/dev/null ||
        fail "$tool is not installed (apt-get install rpm rpmlint file busybox-static)"
done
file -bL "$(command -v busybox)" | grep -q 'statically linked' ||
    fail "$(command -v busybox) is not static (apt-get install busybox-static)"
command -v aarch64-linux-gnu-g++ >/dev/null || fail "no cross compiler (apt-get install" \
    "g++-aarch64-linux-gnu libc6-dev-arm64-cross libstdc++-12-dev-arm64-cross)"

# rpm on the root ROOT, with its database where RPM distributions keep it. Debian's rpm warns on
# every install that it is not dpkg (--force-debian: the roots here are no Debian system), and
# its rpmdb, which --initdb runs, does not take that option.
rpm_in() {
    local root=$1
    shift
    local force=--force-debian
    [ "$1" != --initdb ] || force=
    rpm $force --root "$PWD/$root" --dbpath /var/lib/rpm "$@"
}

# Configures PRESET into DIR (with further cmake arguments), builds, packs, and sets `pkg` to the
# one package made, which must be named ovra-launcher-VERSION-1.ARCH.rpm.
build_rpm() {
    local preset=$1 dir=$2 arch=$3
    shift 3
    cmake --preset "$preset" -B "$dir" "$@"
    cmake --build "$dir" -j "$(nproc)"
    rm -rf "$dir/packages"
    cpack -G RPM --config "$dir/CPackConfig.cmake" -B "$dir/packages"
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
    local rpms=("$dir"/packages/*.rpm)
    local want=$dir/packages/ovra-launcher-$version-1.$arch.rpm
    [ "${rpms[*]}" = "$want" ] || fail "expected $want from $preset, found: ${rpms[*]}"
    pkg=${rpms[0]}
}

# The header's fields, the dependencies, rpmlint, the file list and the scriptlets of PKG for ARCH.
check_package() {
    local pkg=$1 arch=$2 field value
    rpm -qip "$pkg"
    local header
    header=$(rpm -qp --qf '%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{LICENSE} %{PREFIXES}' "$pkg")
    header+=" $(rpm -qp --qf '%{PAYLOADCOMPRESSOR}' "$pkg")"
    [ "$header" = "ovra-launcher $version 1 $arch MIT (none) xz" ] ||
        fail "$pkg: name, version, release, architecture, license, prefixes, payload: $header"
    for field in URL PACKAGER VENDOR GROUP SUMMARY DESCRIPTION; do
        value=$(rpm -qp --qf "%{$field}" "$pkg")
        [ -n "$value" ] && [ "$value" != "(none)" ] && [ "$value" != unknown ] ||
            fail "$pkg has no $field"
    done
    [[ $(rpm -qp --qf '%{SUMMARY}' "$pkg") == [A-Z]* ]] ||
        fail "$pkg: the summary is not capitalised"
    ! rpm -qp --qf '%{DESCRIPTION}' "$pkg" | grep -q CPack || fail "$pkg has CPack's description"
    local changelog
    changelog=$(rpm -qp --changelog "$pkg" | head -n 1)
    [[ $changelog == "* "*" - $version-1" ]] || fail "$pkg: the changelog starts with: $changelog"
    # The launcher is static: the only dependency is the scriptlets' shell.
    local requires
    requires=$(rpm -qpR "$pkg" | grep -v '^rpmlib(' | sort -u)
    [ "$requires" = /bin/sh ] || fail "$pkg requires: $requires"

    local lint lint_status=0
    lint=$(rpmlint -c contrib/rpm/rpmlint.toml -r contrib/rpm/rpmlintrc "$pkg" 2>&1) ||
        lint_status=$?
    echo "$lint"
    local reports
    reports=$(grep -E '^[^ ]+: [EW]: ' <<<"$lint" || true)
    [ "$reports" = "ovra-launcher.$arch: E: no-signature" ] ||
        fail "rpmlint $pkg (status $lint_status) reports more than no-signature:"$'\n'"$reports"
    echo "rpm-check: rpmlint $(basename "$pkg"): no error but no-signature, no warning"

    diff -u "$expected/files" <(rpm -qlp "$pkg") || fail "rpm -qlp $pkg is not $expected/files"
    [ "$(rpm -qLp "$pkg")" = "$license" ] || fail "$pkg: the license files are: $(rpm -qLp "$pkg")"
    # Each scriptlet of the list, with its interpreter, holds its file of contrib/rpm/ as it is;
    # there is no other. CPack puts an empty line at the top of some of them.
    local header_line script want
    want=$(while IFS= read -r line; do
        header_line=${line%: *}
        script=${line##*: }
        echo "$header_line:"
        cat "$script"
    done <"$expected/scripts")
    diff -u <(echo "$want") <(rpm -qp --scripts "$pkg" |
        awk '/ scriptlet \(using [^)]*\):$/ { print; top = 1; next }
             top && /^$/ { next } { top = 0; print }') ||
        fail "rpm -qp --scripts $pkg is not what $expected/scripts names"
    echo "rpm-check: $(basename "$pkg"): the files of $expected/files," \
        "the scriptlets of $expected/scripts"
}

for script in contrib/rpm/post contrib/rpm/preun contrib/rpm/postun; do
    sh -n "$script" || fail "$script is not a shell script"
done

build_rpm release "$build" x86_64
x86_64_rpm=$pkg
check_package "$x86_64_rpm" x86_64
build_rpm arm64 "$arm64_build" aarch64 -DOVRA_STANDINS=OFF
aarch64_rpm=$pkg
check_package "$aarch64_rpm" aarch64

if [ "$(id -u)" != 0 ]; then
    echo "rpm-check: not root, so the packages are not installed"
    exit 0
fi

# Everything in ROOT but rpm's database and the stand-in systemctl's log.
snapshot() {
    (cd "$1" && find . -path ./var/lib/rpm -prune -o -path ./systemctl.log -prune -o -print |
        sed 's|^\.||' | sort)
}

# A fresh root in ROOT: busybox as /bin/sh and the directories of RPM distributions' filesystem
# package; with SYSTEMD yes also a stand-in /usr/bin/systemctl that logs its arguments and the
# system's units beside which the package's goes, and with RUNNING yes systemd's runtime directory.
make_root() {
    local root=$1 systemd=$2 running=$3
    rm -rf "$root"
    mkdir -p "$root"/{bin,usr/bin,usr/lib,usr/share/doc,usr/share/licenses,usr/share/man/man1} \
        "$root/var/tmp" "$root/var/lib/rpm"
    cp "$(command -v busybox)" "$root/bin/busybox"
    ln -s busybox "$root/bin/sh"
    if [ "$systemd" = yes ]; then
        printf '#!/bin/sh\necho "$*" >>/systemctl.log\n' >"$root/usr/bin/systemctl"
        chmod 755 "$root/usr/bin/systemctl"
        mkdir -p "$root/usr/lib/systemd/system"
        touch "$root/usr/lib/systemd/system/systemd-journald.service"
    fi
    [ "$running" != yes ] || mkdir -p "$root/run/systemd/system"
    rpm_in "$root" --initdb
}

# What the stand-in systemctl was called with since the last call, the calls separated by commas,
# or "-" for none.
systemctl_calls() {
    local log=$1/systemctl.log
    if [ -s "$log" ]; then
        paste -sd, "$log"
    else
        echo -
    fi
    rm -f "$log"
}

trim() {
    local s=$1
    s=${s#"${s%%[![:space:]]*}"}
    echo "${s%"${s##*[![:space:]]}"}"
}

# The x86_64 package installed, reinstalled and erased in a root of each kind, and systemctl's
# calls after each step. A reinstall runs the scriptlets as an upgrade does: the new package's post
# with 2, the old one's preun and postun with 1.
cases=(
    # root    | systemd | running | install       | reinstall     | erase
    "running  | yes     | yes     | daemon-reload | daemon-reload | --no-reload disable --now ovra-launcher.service,daemon-reload"
    "stopped  | yes     | no      | -             | -             | --no-reload disable ovra-launcher.service"
    "bare     | no      | no      | -             | -             | -"
)
started=$EPOCHREALTIME
for case in "${cases[@]}"; do
    IFS='|' read -r name systemd running want_install want_reinstall want_erase <<<"$case"
    name=$(trim "$name") systemd=$(trim "$systemd") running=$(trim "$running")
    want_install=$(trim "$want_install") want_reinstall=$(trim "$want_reinstall")
    want_erase=$(trim "$want_erase")
    root=$build/roots/$name
    make_root "$root" "$systemd" "$running"
    before=$(snapshot "$root")

    rpm_in "$root" -i --nodeps "$x86_64_rpm"
    calls=$(systemctl_calls "$root")
    [ "$calls" = "$want_install" ] || fail "$name: install: systemctl $calls, not $want_install"
    rpm_in "$root" -V --nodeps ovra-launcher || fail "$name: rpm -V after the install"
    # Added: the package's paths that the root did not have before, no other.
    diff -u <(comm -23 "$expected/files" <(echo "$before")) \
        <(comm -13 <(echo "$before") <(snapshot "$root")) ||
        fail "$name: the install did not add the package's files alone"
    [ -x "$root$launcher" ] || fail "$name: $launcher is not executable"
    cmp "$root$unit" contrib/systemd/ovra-launcher.service || fail "$name: $unit is not the unit"
    cmp "$root$license" LICENSE || fail "$name: $license is not the LICENSE"
    status=0
    out=$(chroot "$root" "$launcher" 2>&1) || status=$?
    [ "$status" = 1 ] && grep -q "usage: $launcher <config.json>$" <<<"$out" ||
        fail "$name: $launcher without an argument (status $status): $out"

    rpm_in "$root" --reinstall --nodeps "$x86_64_rpm"
    calls=$(systemctl_calls "$root")
    [ "$calls" = "$want_reinstall" ] ||
        fail "$name: reinstall: systemctl $calls, not $want_reinstall"

    rpm_in "$root" -e ovra-launcher
    calls=$(systemctl_calls "$root")
    [ "$calls" = "$want_erase" ] || fail "$name: erase: systemctl $calls, not $want_erase"
    left=$(diff <(echo "$before") <(snapshot "$root") || true)
    [ -z "$left" ] || fail "$name: the erase left the root changed:"$'\n'"$left"
    [ -z "$(rpm_in "$root" -qa)" ] || fail "$name: rpm still knows: $(rpm_in "$root" -qa)"
    echo "rpm-check: $name root: installed, reinstalled, erased; systemctl: $want_install;" \
        "$want_reinstall; $want_erase"
done

# The aarch64 package, in a bare root: its launcher is a static aarch64 binary.
root=$build/roots/aarch64
make_root "$root" no no
before=$(snapshot "$root")
rpm_in "$root" -i --nodeps --ignorearch "$aarch64_rpm"
linkage=$(file -b "$root$launcher")
grep -q 'ARM aarch64' <<<"$linkage" && grep -q 'statically linked' <<<"$linkage" ||
    fail "the aarch64 package's launcher is not a static aarch64 binary: $linkage"
echo "rpm-check: $(basename "$aarch64_rpm"): $linkage"
rpm_in "$root" -e ovra-launcher
[ "$(snapshot "$root")" = "$before" ] || fail "aarch64: the erase left files behind"
rm -rf "$build/roots"
echo "rpm-check: the installs and erases took $(awk -v a="$started" -v b="$EPOCHREALTIME" \
    'BEGIN { printf "%.1f", b - a }') s"
echo "rpm-check: passed"
