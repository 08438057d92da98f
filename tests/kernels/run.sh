#!/usr/bin/env bash
# The static launcher on Debian kernels under qemu (TCG, no KVM): on x86-64 5.10 (bullseye),
# 6.1 (bookworm) and 6.12 (bookworm-backports), and, given an arm64 build, on arm64 6.1
# (bookworm, qemu's "virt" machine). Each boots with an initramfs of busybox, the launcher, the
# stand-in companions, a seccomp wrapper (tests/kernels/seccomp_wrap.cpp) and a start-up step
# counter (tests/kernels/startup_steps.cpp), all of the machine's architecture, whose /init
# (tests/kernels/init.sh) runs the scenarios and prints one RESULT line for each. Given the
# arm64-tests preset's build as well, the arm64 machine also runs the configuration reader's unit
# tests (tests/config), on its kernel. Prints a table per kernel; exits 0 only when every kernel
# passed every scenario.
#
#   cmake --workflow --preset container && tests/kernels/run.sh [build/container]
#   cmake --workflow --preset arm64 && cmake --workflow --preset arm64-tests &&
#       tests/kernels/run.sh build/container build/arm64 [build/arm64-tests]
#
# The machines run side by side, 5.10 in four modes (see modes below): the three x86-64 ones
# take about 23 s in all on a machine with many cores, 35 to 43 s on two (taskset -c 0,1); with
# the arm64 one and its configuration tests, 41 s and 70 to 80 s. Longer when scenarios fail and
# wait out their limits (90 s on 5.10 with most of every mode failing); each machine has 150 s
# at most (arm64: 240 s). 6.12 runs on one CPU (see cpus below).
#
# The first run downloads the kernels (about 25 MB each) with apt from the machine's own Debian
# archive (the first URI of /etc/apt/sources.list.d/debian.sources that answers), without
# touching the machine's apt set-up; for arm64, busybox-static:arm64 too. Everything it fetches
# and builds stays in BUILD/kernels/ of the first build (apt's lists and cache, the .debs, the
# kernels, the initramfs and each machine's console), so a second run downloads nothing. Needs
# qemu-system-x86, busybox-static and cpio, and qemu-system-arm for arm64 (.ci/run installs
# them).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/container}
arm64_build=${2:-}
arm64_tests=${3:-}
cache=$build/kernels

# The machines, one index each: a name (its files in BUILD/kernels), its suite, kernel series,
# architecture, CPUs, qemu CPU model and the modes its /init runs every scenario in (see init.sh):
# on 5.10 also those that refuse every pidfd call and close_range, with ENOSYS, EPERM and SIGSYS,
# standing in for the kernels older than the archive serves (4.19, 4.15, 3.10).
machines=(bullseye bookworm bookworm-backports)
suites=(bullseye bookworm bookworm-backports)
series=(5.10 6.1 6.12)
arches=(amd64 amd64 amd64)
# 6.12 double-faults under this TCG with two CPUs, and now and then with one too, in SLUB's
# cmpxchg16b: its CPU is one without that instruction, which SLUB then does without.
cpus=(2 2 1)
cpu_models=(qemu64 qemu64 'qemu64,-cx16')
modes=('plain,enosys,eperm,kill' plain plain)
if [ -n "$arm64_build" ]; then
    machines+=(bookworm-arm64)
    suites+=(bookworm)
    series+=(6.1)
    arches+=(arm64)
    cpus+=(2)
    cpu_models+=(max)
    modes+=(plain)
fi
# The build whose binaries each architecture's initramfs holds.
declare -A build_of=([amd64]=$build [arm64]=$arm64_build)
# The scenarios, by the names of their RESULT lines, and those of one architecture only.
scenarios=(supervise sigsys_prexec close_range_enosys close_range_eperm killed_launcher sweep_10s
    servers_first pid_path_pidfd_open pid_path_pidfd_send_signal pid_path_pidfd_open_kill
    floor_epoll_create1 floor_epoll_create1_kill floor_timerfd_create floor_timerfd_create_kill
    floor_signalfd4 floor_signalfd4_kill floor_eventfd2 floor_eventfd2_kill startup_window
    start_path)
declare -A more_scenarios=([amd64]='' [arm64]='')
declare -A vm_timeout=([amd64]=150 [arm64]=240)

fail() {
    echo "kernel tests: FAILED: $*" >&2
    exit 1
}

# What file(1) says of an executable of each architecture.
declare -A file_arch=([amd64]=x86-64 [arm64]='ARM aarch64')
declare -A qemu_of=([amd64]=qemu-system-x86_64 [arm64]=qemu-system-aarch64)

for tool in cpio gzip apt-get apt-cache dpkg-deb file; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (see .ci/run)"
done
# The binaries of each initramfs, as PATH-IN-BUILD:PATH-IN-INITRAMFS.
binaries=(src/ovra-launcher:usr/bin/ovra-launcher standins/ovra-server:usr/bin/ovra-server
    standins/ovra-client:usr/bin/ovra-client tests/kernels/seccomp-wrap:usr/bin/seccomp-wrap
    tests/kernels/startup-steps:usr/bin/startup-steps
    tests/kernels/shared-memory:usr/bin/shared-memory)
for arch in $(printf '%s\n' "${arches[@]}" | sort -u); do
    command -v "${qemu_of[$arch]}" >/dev/null ||
        fail "${qemu_of[$arch]} is not installed (see .ci/run)"
    for b in "${binaries[@]}"; do
        binary=${build_of[$arch]}/${b%%:*}
        [ -x "$binary" ] || fail "$binary is missing: build the $arch build's preset first"
        description=$(file -b "$binary")
        grep -q 'statically linked' <<<"$description" || fail "$binary is not linked statically"
        grep -q "${file_arch[$arch]}" <<<"$description" || fail "$binary is not an $arch executable"
    done
done
# The configuration reader's test programs of the arm64-tests build, and the JSONTestSuite
# directory that build reads its samples from (the same path inside the initramfs).
if [ -n "$arm64_tests" ]; then
    [ -n "$arm64_build" ] || fail "an arm64-tests build without an arm64 build"
    config_programs=()
    for t in "$arm64_tests"/tests/config/*_test; do
        [ -x "$t" ] && config_programs+=("$t")
    done
    [ "${#config_programs[@]}" -gt 0 ] ||
        fail "no test programs in $arm64_tests/tests/config: build the arm64-tests preset first"
    for t in "${config_programs[@]}"; do
        description=$(file -b "$t")
        grep -q 'statically linked' <<<"$description" || fail "$t is not linked statically"
        grep -q "${file_arch[arm64]}" <<<"$description" || fail "$t is not an arm64 executable"
    done
    suite_dir=$(sed -n 's/^OVRA_JSON_TEST_SUITE_DIR:[A-Z]*=//p' "$arm64_tests/CMakeCache.txt")
    [ -d "$suite_dir/test_parsing" ] || fail "no test_parsing/ in '$suite_dir'"
    command -v aarch64-linux-gnu-strip >/dev/null ||
        fail "aarch64-linux-gnu-strip is not installed (see .ci/run)"
    more_scenarios[arm64]=config_tests
fi
mkdir -p "$cache"

# --- apt, on a suite of the machine's own archive, in a directory of the build tree ---

# The URIs and keyrings of the machine's Debian sources, one "URI KEYRING" pair a line.
archive_sources() {
    awk '
        /^[[:space:]]*$/ { if (u != "") print u, k; u = ""; k = ""; next }
        /^URIs:/ { u = $2 }
        /^Signed-By:/ { k = $2 }
        END { if (u != "") print u, k }' /etc/apt/sources.list.d/debian.sources
}

# Sets apt_opts for SUITE's ARCH packages (default: the machine's own), with lists and cache in
# DIR, on the first source whose update works.
apt_for() { # SUITE DIR [ARCH]
    local suite=$1 dir=$2 arch=${3:-} uri keyring options
    mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
    dir=$(cd "$dir" && pwd)
    apt_opts=(-o "Dir::Etc::sourcelist=$dir/sources.list" -o Dir::Etc::sourceparts=/dev/null
        -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache" -o APT::Sandbox::User=root)
    [ -z "$arch" ] || apt_opts+=(-o "APT::Architectures::=$arch" -o "APT::Architecture=$arch")
    [ -f /etc/apt/sources.list.d/debian.sources ] ||
        fail "no /etc/apt/sources.list.d/debian.sources to take the archive from"
    while read -r uri keyring; do
        options="${arch:+arch=$arch}${arch:+${keyring:+ }}${keyring:+signed-by=$keyring}"
        echo "deb${options:+ [$options]} $uri $suite main" >"$dir/sources.list"
        if apt-get "${apt_opts[@]}" -qq update >"$dir/update.log" 2>&1 &&
            ! grep -q '^[WE]:' "$dir/update.log"; then
            return 0
        fi
    done < <(archive_sources)
    fail "no source of debian.sources serves $suite: $(tail -n 3 "$dir/update.log")"
}

# BUILD/kernels/MACHINE/vmlinuz: the newest ARCH cloud kernel of SERIES in SUITE.
fetch_kernel() { # MACHINE SUITE SERIES ARCH
    local suite=$2 version=$3 arch=$4 dir=$cache/$1 name debs images
    [ -s "$dir/vmlinuz" ] && return 0
    echo "kernel tests: fetching the $version $arch cloud kernel of $suite"
    if [ "$arch" = amd64 ]; then
        apt_for "$suite" "$dir/apt"
    else
        apt_for "$suite" "$dir/apt" "$arch"
    fi
    name=$(apt-cache "${apt_opts[@]}" search --names-only \
        "^linux-image-${version//./\\.}[.-].*-cloud-$arch-unsigned\$" | awk '{print $1}' |
        sort -V | tail -n 1)
    [ -n "$name" ] || fail "no linux-image-$version $arch cloud kernel in $suite"
    mkdir -p "$dir/debs"
    (cd "$dir/debs" && apt-get "${apt_opts[@]}" -qq download "$name:$arch") ||
        fail "apt-get download $name:$arch"
    debs=("$dir/debs/${name}_"*.deb)
    rm -rf "$dir/extracted"
    dpkg-deb -x "${debs[0]}" "$dir/extracted"
    images=("$dir"/extracted/boot/vmlinuz-*)
    [ -f "${images[0]}" ] || fail "no boot/vmlinuz-* in ${debs[0]}"
    cp "${images[0]}" "$dir/vmlinuz.new"
    rm -rf "$dir/extracted"
    echo "$name" >"$dir/package"
    mv "$dir/vmlinuz.new" "$dir/vmlinuz"
}

# busybox[ARCH]: a static busybox, for the machine's own architecture its own (busybox-static)
# if it has one, else one downloaded into the build tree.
declare -A busybox
find_busybox() { # ARCH
    local arch=$1 own dir=$cache/busybox debs
    own=$(command -v busybox || true)
    if [ "$arch" = amd64 ] && [ -n "$own" ] && file -bL "$own" | grep -q 'statically linked'; then
        busybox[$arch]=$own
        return 0
    fi
    [ "$arch" = amd64 ] || dir=$cache/busybox-$arch
    busybox[$arch]=$dir/extracted/bin/busybox
    [ -x "${busybox[$arch]}" ] && return 0
    echo "kernel tests: fetching busybox-static ($arch)"
    if [ "$arch" = amd64 ]; then
        apt_for bookworm "$dir/apt"
    else
        apt_for bookworm "$dir/apt" "$arch"
    fi
    mkdir -p "$dir/debs"
    (cd "$dir/debs" && apt-get "${apt_opts[@]}" -qq download "busybox-static:$arch") ||
        fail "apt-get download busybox-static:$arch"
    debs=("$dir"/debs/busybox-static_*.deb)
    dpkg-deb -x "${debs[0]}" "$dir/extracted"
    file -b "${busybox[$arch]}" | grep -q "${file_arch[$arch]}" ||
        fail "${busybox[$arch]} is not an $arch executable"
}

for i in "${!machines[@]}"; do
    fetch_kernel "${machines[$i]}" "${suites[$i]}" "${series[$i]}" "${arches[$i]}"
done
for arch in $(printf '%s\n' "${arches[@]}" | sort -u); do
    find_busybox "$arch"
done

# --- the initramfs of each architecture, made anew every run from its build's binaries ---

# BUILD/kernels/initrd.gz for amd64, initrd-ARCH.gz for another.
initrd_of() { # ARCH
    if [ "$1" = amd64 ]; then echo "$cache/initrd.gz"; else echo "$cache/initrd-$1.gz"; fi
}

make_initramfs() { # ARCH
    local arch=$1 root=$cache/initramfs b
    [ "$arch" = amd64 ] || root=$cache/initramfs-$arch
    rm -rf "$root"
    mkdir -p "$root/bin" "$root/usr/bin"
    cp "${busybox[$arch]}" "$root/bin/busybox"
    ln -s busybox "$root/bin/sh"
    for b in "${binaries[@]}"; do
        cp "${build_of[$arch]}/${b%%:*}" "$root/${b#*:}"
    done
    if [ "$arch" = arm64 ] && [ -n "$arm64_tests" ]; then
        mkdir -p "$root/usr/lib/ovra-tests" "$root$suite_dir"
        # Without their debugging sections: a fifth of the size, in the machine's memory.
        for t in "${config_programs[@]}"; do
            aarch64-linux-gnu-strip -o "$root/usr/lib/ovra-tests/${t##*/}" "$t"
        done
        cp -r "$suite_dir/test_parsing" "$root$suite_dir/"
    fi
    cp tests/kernels/init.sh "$root/init"
    chmod 755 "$root/init"
    (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$(initrd_of "$arch")"
}

for arch in $(printf '%s\n' "${arches[@]}" | sort -u); do
    make_initramfs "$arch"
done

# --- the machines, side by side ---

boot() { # INDEX
    local machine=${machines[$1]} arch=${arches[$1]} start end qemu
    case $arch in
    amd64) qemu=(qemu-system-x86_64 -cpu "${cpu_models[$1]}"
        -append "console=ttyS0 panic=-1 quiet ovra_modes=${modes[$1]}") ;;
    arm64) qemu=(qemu-system-aarch64 -M virt -cpu "${cpu_models[$1]}"
        -append "console=ttyAMA0 panic=-1 quiet ovra_modes=${modes[$1]}") ;;
    esac
    start=$(date +%s)
    timeout "${vm_timeout[$arch]}" "${qemu[@]}" -accel tcg -m 512 -smp "${cpus[$1]}" \
        -nographic -no-reboot -kernel "$cache/$machine/vmlinuz" -initrd "$(initrd_of "$arch")" \
        </dev/null 2>&1 | tr -d '\r' >"$cache/$machine.console" || true
    end=$(date +%s)
    echo $((end - start)) >"$cache/$machine.seconds"
}

started=$(date +%s)
for i in "${!machines[@]}"; do
    boot "$i" &
done
wait
total=$(($(date +%s) - started))

# --- the results ---

failed=0
summary=()
for i in "${!machines[@]}"; do
    machine=${machines[$i]}
    console=$cache/$machine.console
    kernel=$(grep -o "KERNEL .*" "$console" | head -n 1 | cut -d" " -f2-)
    echo
    echo "== ${series[$i]} ${arches[$i]} (${suites[$i]}: ${kernel:-did not boot}, -smp ${cpus[$i]}, modes ${modes[$i]}): $(cat "$cache/$machine.seconds") s"
    bad=0
    # A mode's scenarios are MODE/NAME but the plain mode's, and config_tests is the plain one's.
    expected=()
    for mode in ${modes[$i]//,/ }; do
        for s in "${scenarios[@]}"; do
            if [ "$mode" = plain ]; then expected+=("$s"); else expected+=("$mode/$s"); fi
        done
        [ "$mode" != plain ] || expected+=(${more_scenarios[${arches[$i]}]})
    done
    for s in "${expected[@]}"; do
        line=$(grep -o "RESULT $s .*" "$console" | head -n 1 || true)
        if [ -z "$line" ]; then
            verdict=FAIL
            detail="no result line"
        else
            read -r _ _ verdict detail <<<"$line"
        fi
        [ "$verdict" = PASS ] || bad=$((bad + 1))
        printf '  %-33s %-4s %s\n' "$s" "$verdict" "$detail"
    done
    grep -q "DONE$" "$console" ||
        echo "  (the run did not finish within ${vm_timeout[${arches[$i]}]} s)"
    oops=$(grep -m 1 -o 'Oops: .*\|Kernel panic.*\|BUG: .*' "$console" || true)
    [ -z "$oops" ] || echo "  (the kernel failed: $oops)"
    [ "$bad" = 0 ] || failed=$((failed + 1))
    summary+=("${series[$i]} ${arches[$i]}: $((${#expected[@]} - bad))/${#expected[@]}")
done
echo
echo "kernel tests: ${summary[*]}; $total s in all (consoles in $cache/*.console)"
[ "$failed" = 0 ] || fail "$failed of ${#machines[@]} kernels failed a scenario"
echo "kernel tests: passed"
