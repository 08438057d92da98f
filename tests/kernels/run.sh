#!/usr/bin/env bash
# The static launcher on three Debian kernels under qemu (TCG, no KVM): 5.10 (bullseye), 6.1
# (bookworm) and 6.12 (bookworm-backports), each booted with an initramfs of busybox, the
# launcher, the stand-in companions, a seccomp wrapper (tests/kernels/seccomp_wrap.cpp) and a
# start-up step counter (tests/kernels/startup_steps.cpp), whose /init (tests/kernels/init.sh) runs the scenarios and prints one RESULT line for each.
# Prints a table per kernel; exits 0 only when every kernel passed every scenario.
#
#   cmake --workflow --preset container && tests/kernels/run.sh [build/container]
#
# The three machines run side by side: about 30 s in all on a machine with many cores, 45 s on
# two (taskset -c 0,1), somewhat longer when scenarios fail and wait out their limits; each
# machine has 150 s at most. 6.12 runs on one CPU (see cpus below).
#
# The first run downloads the kernels (about 25 MB each) with apt from the machine's own Debian
# archive (the first URI of /etc/apt/sources.list.d/debian.sources that answers), without
# touching the machine's apt set-up. Everything it fetches and builds stays in BUILD/kernels/
# (apt's lists and cache, the .debs, the kernels, the initramfs and each machine's console), so
# a second run downloads nothing. Needs qemu-system-x86, busybox-static and cpio (.ci/run
# installs them).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/container}
launcher=$build/src/ovra-launcher
standins=$build/standins
wrapper=$build/tests/kernels/seccomp-wrap
steps=$build/tests/kernels/startup-steps
cache=$build/kernels

suites=(bullseye bookworm bookworm-backports)
series=(5.10 6.1 6.12)
# 6.12 double-faults under this TCG with two CPUs, and now and then with one too, in SLUB's
# cmpxchg16b: its CPU is one without that instruction, which SLUB then does without.
cpus=(2 2 1)
cpu_models=(qemu64 qemu64 'qemu64,-cx16')
# The scenarios, by the names of their RESULT lines.
scenarios=(supervise sigsys_prexec close_range_enosys close_range_eperm killed_launcher sweep_10s
    servers_first floor_pidfd_open floor_pidfd_send_signal startup_window)
vm_timeout=150

fail() {
    echo "kernel tests: FAILED: $*" >&2
    exit 1
}

for tool in qemu-system-x86_64 cpio gzip apt-get apt-cache dpkg-deb file; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (see .ci/run)"
done
for binary in "$launcher" "$standins/ovra-server" "$standins/ovra-client" "$wrapper" "$steps"; do
    [ -x "$binary" ] || fail "$binary is missing: build the container preset first"
    file -b "$binary" | grep -q 'statically linked' || fail "$binary is not linked statically"
done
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

# Sets apt_opts for SUITE, with lists and cache in DIR, on the first source whose update works.
apt_for() { # SUITE DIR
    local suite=$1 dir=$2 uri keyring
    mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
    dir=$(cd "$dir" && pwd)
    apt_opts=(-o "Dir::Etc::sourcelist=$dir/sources.list" -o Dir::Etc::sourceparts=/dev/null
        -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache" -o APT::Sandbox::User=root)
    [ -f /etc/apt/sources.list.d/debian.sources ] ||
        fail "no /etc/apt/sources.list.d/debian.sources to take the archive from"
    while read -r uri keyring; do
        echo "deb${keyring:+ [signed-by=$keyring]} $uri $suite main" >"$dir/sources.list"
        if apt-get "${apt_opts[@]}" -qq update >"$dir/update.log" 2>&1 &&
            ! grep -q '^[WE]:' "$dir/update.log"; then
            return 0
        fi
    done < <(archive_sources)
    fail "no source of debian.sources serves $suite: $(tail -n 3 "$dir/update.log")"
}

# BUILD/kernels/SUITE/vmlinuz: the newest cloud kernel of SERIES in SUITE.
fetch_kernel() { # SUITE SERIES
    local suite=$1 version=$2 dir=$cache/$1 name debs images
    [ -s "$dir/vmlinuz" ] && return 0
    echo "kernel tests: fetching the $version cloud kernel of $suite"
    apt_for "$suite" "$dir/apt"
    name=$(apt-cache "${apt_opts[@]}" search --names-only \
        "^linux-image-${version//./\\.}[.-].*-cloud-amd64-unsigned\$" | awk '{print $1}' |
        sort -V | tail -n 1)
    [ -n "$name" ] || fail "no linux-image-$version cloud kernel in $suite"
    mkdir -p "$dir/debs"
    (cd "$dir/debs" && apt-get "${apt_opts[@]}" -qq download "$name") ||
        fail "apt-get download $name"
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

# A static busybox: the machine's own (busybox-static), or one downloaded into the build tree.
find_busybox() {
    local own dir=$cache/busybox
    own=$(command -v busybox || true)
    if [ -n "$own" ] && file -bL "$own" | grep -q 'statically linked'; then
        busybox=$own
        return 0
    fi
    busybox=$dir/extracted/bin/busybox
    [ -x "$busybox" ] && return 0
    echo "kernel tests: fetching busybox-static"
    apt_for bookworm "$dir/apt"
    mkdir -p "$dir/debs"
    (cd "$dir/debs" && apt-get "${apt_opts[@]}" -qq download busybox-static) ||
        fail "apt-get download busybox-static"
    local debs=("$dir"/debs/busybox-static_*.deb)
    dpkg-deb -x "${debs[0]}" "$dir/extracted"
}

for i in "${!suites[@]}"; do
    fetch_kernel "${suites[$i]}" "${series[$i]}"
done
find_busybox

# --- the initramfs, made anew every run from the build's binaries ---

root=$cache/initramfs
rm -rf "$root"
mkdir -p "$root/bin" "$root/usr/bin"
cp "$busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
cp "$launcher" "$root/usr/bin/ovra-launcher"
cp "$standins/ovra-server" "$standins/ovra-client" "$root/usr/bin/"
cp "$wrapper" "$root/usr/bin/seccomp-wrap"
cp "$steps" "$root/usr/bin/startup-steps"
cp tests/kernels/init.sh "$root/init"
chmod 755 "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$cache/initrd.gz"

# --- the machines, side by side ---

boot() { # INDEX
    local suite=${suites[$1]} start end
    start=$(date +%s)
    timeout "$vm_timeout" qemu-system-x86_64 -accel tcg -cpu "${cpu_models[$1]}" -m 512 \
        -smp "${cpus[$1]}" -nographic -no-reboot -kernel "$cache/$suite/vmlinuz" \
        -initrd "$cache/initrd.gz" -append "console=ttyS0 panic=-1 quiet" </dev/null 2>&1 |
        tr -d '\r' >"$cache/$suite.console" || true
    end=$(date +%s)
    echo $((end - start)) >"$cache/$suite.seconds"
}

started=$(date +%s)
for i in "${!suites[@]}"; do
    boot "$i" &
done
wait
total=$(($(date +%s) - started))

# --- the results ---

failed=0
summary=()
for i in "${!suites[@]}"; do
    suite=${suites[$i]}
    console=$cache/$suite.console
    kernel=$(grep -o "KERNEL .*" "$console" | head -n 1 | cut -d" " -f2-)
    echo
    echo "== ${series[$i]} ($suite: ${kernel:-did not boot}, -smp ${cpus[$i]}): $(cat "$cache/$suite.seconds") s"
    bad=0
    for s in "${scenarios[@]}"; do
        line=$(grep -o "RESULT $s .*" "$console" | head -n 1 || true)
        if [ -z "$line" ]; then
            verdict=FAIL
            detail="no result line"
        else
            read -r _ _ verdict detail <<<"$line"
        fi
        [ "$verdict" = PASS ] || bad=$((bad + 1))
        printf '  %-24s %-4s %s\n' "$s" "$verdict" "$detail"
    done
    grep -q "DONE$" "$console" || echo "  (the run did not finish within $vm_timeout s)"
    oops=$(grep -m 1 -o 'Oops: .*\|Kernel panic.*\|BUG: .*' "$console" || true)
    [ -z "$oops" ] || echo "  (the kernel failed: $oops)"
    [ "$bad" = 0 ] || failed=$((failed + 1))
    summary+=("${series[$i]}: $((${#scenarios[@]} - bad))/${#scenarios[@]}")
done
echo
echo "kernel tests: ${summary[*]}; $total s in all (consoles in $cache/*.console)"
[ "$failed" = 0 ] || fail "$failed of ${#suites[@]} kernels failed a scenario"
echo "kernel tests: passed"
