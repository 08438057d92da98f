#!/usr/bin/env bash
# The benchmark on the three Debian kernels of the kernel tests (tests/kernels/run.sh), under
# qemu (TCG, no KVM): 5.10 (bullseye), 6.1 (bookworm) and 6.12 (bookworm-backports). The
# launcher picks its start path at start-up, and on these kernels it can take another than on a
# newer one: before 5.16 its children get a copy of its memory, not a share of it.
# Each kernel boots an initramfs of busybox and a static benchmark build (the launcher,
# ovra-bench-floor, ovra-bench-measure, the sleeper companions, ovra-bench-start-paths,
# ovra-bench-shared-memory, ovra-bench-seccomp-wrap and ovra-bench-mass-end), whose /init runs,
# interleaved as bench/run.py does, the launcher, the launcher on the pid path (under
# `seccomp-wrap pidfds enosys --`, every pidfd call failing as before 5.2), the launcher under
# a filter of the same kind that refuses only clone3, which it does not use (what the filter
# itself costs), the posix_spawn floor and the forking floor at N = 100 and 1000, then
# `ovra-bench-start-paths 1000 2 200` (the four start paths side by side on that kernel), then
# looks at the launcher's children before their exec to tell which path it took, and counts
# the pidfds a launcher of 1000 holds on each path. With MASS_N set, it ends with
# `ovra-bench-mass-end MASS_N 2000 last|first 3` (the pid path's sweep against pidfd reaps).
#
#   bench/qemu.sh [KERNELS]     # KERNELS: the build tree of tests/kernels/run.sh (build/container)
#   RUNS=3 bench/qemu.sh        # runs per contestant and N (default 5)
#   SERIES=5.10 bench/qemu.sh   # only these kernels (5.10, 6.1, 6.12; default all three)
#   MASS_N=15000 MEMORY_MB=2048 SERIES=5.10 bench/qemu.sh   # with the mass end
#   BUILD_DIR=build/x bench/qemu.sh   # the static build's tree (default build/bench-static)
#
# Prints per kernel the median start and stop of the launcher / the posix_spawn floor / the
# forking floor with the launcher's ratio to each floor, the start paths' table, and what the
# launcher's children share. Under TCG only ratios side by side within one machine mean
# anything: the guest's clock runs on an emulated CPU, many times slower than the host's.
#
# The three machines run side by side, 512 MB each (MEMORY_MB=1024 for more): about 3 minutes
# in all with 5 runs (6.12, on one CPU, is the longest: about 170 s of its 280 s at most; 5.10
# and 6.1 about 105 s; the two further launcher contestants add about two thirds to that),
# plus the build when it is not up to date. Each machine first waits for the kernel's random
# pool and runs one unrecorded round. VM_TIMEOUT (default 600 s) bounds each machine.
#
# The kernels and busybox are the ones tests/kernels/run.sh downloaded into KERNELS/kernels/;
# when they are missing it is run first (it needs the container preset's build). The static
# build goes to build/bench-static, the initramfs and each machine's console to
# build/bench-static/qemu/. Needs qemu-system-x86, cpio, a static busybox, g++ and python3.
set -euo pipefail
cd "$(dirname "$0")/.."

kernels_build=${1:-build/container}
cache=$kernels_build/kernels
build=$(realpath -m "${BUILD_DIR:-build/bench-static}")
companions=$build/bench/companions
out=$build/qemu
runs=${RUNS:-5}
sizes="100 1000"
memory_mb=${MEMORY_MB:-512}
vm_timeout=${VM_TIMEOUT:-600}
mass_n=${MASS_N:-}

suites=(bullseye bookworm bookworm-backports)
series=(5.10 6.1 6.12)
# As tests/kernels/run.sh boots them: 6.12 double-faults under this TCG with two CPUs, and in
# SLUB's cmpxchg16b now and then with one; its CPU lacks that instruction.
cpus=(2 2 1)
cpu_models=(qemu64 qemu64 'qemu64,-cx16')
chosen=()
for i in "${!series[@]}"; do
    case " ${SERIES:-${series[*]}} " in *" ${series[$i]} "*) chosen+=("$i") ;; esac
done
[ ${#chosen[@]} -gt 0 ] || fail "SERIES=$SERIES names none of ${series[*]}"

fail() {
    echo "bench/qemu.sh: $*" >&2
    exit 1
}

for tool in qemu-system-x86_64 cpio gzip file cmake "${CXX:-g++}" python3; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done

# --- the kernels and busybox of the kernel tests ---

have_kernels() {
    for suite in "${suites[@]}"; do
        [ -s "$cache/$suite/vmlinuz" ] || return 1
    done
}
if ! have_kernels; then
    echo "bench/qemu.sh: no kernels in $cache: running tests/kernels/run.sh $kernels_build" >&2
    bash tests/kernels/run.sh "$kernels_build" >&2 || true
    have_kernels || fail "still no kernels in $cache (build the container preset first)"
fi
busybox=$(command -v busybox || true)
if [ -z "$busybox" ] || ! file -bL "$busybox" | grep -q 'statically linked'; then
    busybox=$cache/busybox/extracted/bin/busybox
fi
[ -x "$busybox" ] || fail "no static busybox (install busybox-static, or run tests/kernels/run.sh)"

# --- the static benchmark build ---

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DOVRA_BENCH=ON \
    -DOVRA_STATIC=ON "-DOVRA_COMPANION_DIR=$companions" >/dev/null
cmake --build "$build" -j "${JOBS:-8}" >/dev/null
"${CXX:-g++}" -std=c++20 -O2 -Wall -Wextra -static -o "$build/bench/ovra-bench-shared-memory" \
    bench/shared_memory.cpp
binaries=("$build/src/ovra-launcher" "$build/bench/ovra-bench-floor"
    "$build/bench/ovra-bench-measure" "$build/bench/ovra-bench-start-paths"
    "$build/bench/ovra-bench-shared-memory" "$build/bench/ovra-bench-seccomp-wrap"
    "$build/bench/ovra-bench-mass-end" "$companions/ovra-server" "$companions/ovra-client")
for binary in "${binaries[@]}"; do
    file -b "$binary" | grep -q 'statically linked' || fail "$binary is not linked statically"
done

# --- the initramfs ---

root=$out/initramfs
rm -rf "$root"
mkdir -p "$root/bin" "$root/usr/bin" "$root$companions"
cp "$busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
ln -s busybox "$root/bin/true"
for binary in "${binaries[@]:0:7}"; do
    cp "$binary" "$root/usr/bin/"
done
# The launcher and the floor start the companions from the directory compiled into them.
cp "$companions/ovra-server" "$companions/ovra-client" "$root$companions/"
cat >"$root/bench.conf" <<EOF
runs=$runs
sizes="$sizes"
mass_n=$mass_n
EOF
cat >"$root/init" <<'EOF'
#!/bin/sh
# /init of bench/qemu.sh's machines: prints RUN, PATHS and SHARED lines, then DONE.
/bin/busybox mkdir -p /proc /sys /dev /run /sbin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
. /bench.conf
echo "KERNEL $(uname -r) $(grep -c ^processor /proc/cpuinfo)cpu"
bin=/usr/bin
kinds="launcher launcher-pid launcher-filter floor fork-floor"
# contestant KIND: the measure's kind, executable and wrapper for one contestant
contestant() {
    case $1 in
    launcher) echo "launcher $bin/ovra-launcher" ;;
    launcher-pid) echo "launcher $bin/ovra-launcher $bin/ovra-bench-seccomp-wrap pidfds enosys --" ;;
    launcher-filter) echo "launcher $bin/ovra-launcher $bin/ovra-bench-seccomp-wrap clone3 enosys --" ;;
    *) echo "$1 $bin/ovra-bench-floor" ;;
    esac
}
measure() { # CONTESTANT N DIR IDLE SETTLE
    m_n=$2 m_dir=$3 m_idle=$4 m_settle=$5
    # shellcheck disable=SC2046
    set -- $(contestant "$1")
    m_kind=$1 m_exe=$2
    shift 2
    $bin/ovra-bench-measure "$m_kind" "$m_exe" "$m_n" "$m_dir" "$m_idle" "$m_settle" "$@"
}

# The launcher and the floor name their files with getrandom, which blocks until the kernel's
# random pool is ready: seconds after boot on a machine without a hardware source. Wait for it
# here, then one unrecorded round, so that no first run pays for it or for a cold start.
t0=$(cut -d' ' -f1 /proc/uptime)
head -c 1 /dev/random >/dev/null
echo "UPTIME random-pool-ready $(cut -d' ' -f1 /proc/uptime) (from $t0)"
for kind in $kinds; do
    measure "$kind" 100 /run/bench/warm-up 0.2 0.2 >/dev/null 2>&1 || echo "ERR warm-up $kind"
    rm -rf /run/bench/warm-up
done

# The contestants interleaved, N at a time: launcher, posix_spawn floor, forking floor, ...
# Idle and settle windows of 0.2 s: only start, stop and memory are reported here.
for n in $sizes; do
    i=1
    while [ "$i" -le "$runs" ]; do
        for kind in $kinds; do
            dir=/run/bench/$kind-$n-$i
            if line=$(measure "$kind" "$n" "$dir" 0.2 0.2 2>&1); then
                echo "RUN {\"contestant\": \"$kind\", ${line#\{}"
            else
                echo "ERR $kind N=$n run $i: $line $(tail -n 2 "$dir/contestant.log" 2>/dev/null)"
            fi
            rm -rf "$dir"
            sleep 0.3
        done
        i=$((i + 1))
    done
    echo "UPTIME N=$n $(cut -d' ' -f1 /proc/uptime)"
done

$bin/ovra-bench-start-paths 1000 2 200 2>&1 | sed 's/^/PATHS /'
echo "UPTIME start-paths $(cut -d' ' -f1 /proc/uptime)"

# Which path the launcher took: its children before their exec, of a fleet of 1000.
dir=/run/shared
mkdir -p $dir
cd $dir
awk 'BEGIN { printf "{\"servers\": ["; for (i = 0; i < 1000; i++) printf "%s{}", i ? "," : ""; print "]}" }' >fleet.json
$bin/ovra-launcher fleet.json </dev/null >log 2>&1 &
pid=$!
echo "SHARED $($bin/ovra-bench-shared-memory $pid $dir 30 2>&1)"
kill -TERM $pid
wait $pid
echo "SHARED-EXIT $? $(tail -n 1 log)"
# The pidfds a launcher of 1000 holds, on each path, once all have started.
for wrap in "" "$bin/ovra-bench-seccomp-wrap pidfds enosys --"; do
    rm -f log
    # shellcheck disable=SC2086
    $wrap $bin/ovra-launcher fleet.json </dev/null >log 2>&1 &
    pid=$!
    i=0
    while [ "$(grep -c '^.* started ' log)" -lt 1000 ] && [ $i -lt 600 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    links=$(ls -l /proc/$pid/fd 2>/dev/null | grep -c 'anon_inode:\[pidfd\]')
    kill -TERM $pid
    wait $pid
    st=$?
    echo "PIDFDS ${wrap:-plain}: $links pidfd links with $(grep -c ' started ' log) started; exit $st, $(tail -n 1 log)"
done
cd /
if [ -n "$mass_n" ]; then
    for order in last first; do
        $bin/ovra-bench-mass-end "$mass_n" 2000 $order 3 2>&1 | sed 's/^/MASS /'
        echo "UPTIME mass-end $order $(cut -d' ' -f1 /proc/uptime)"
    done
fi
echo "UPTIME end $(cut -d' ' -f1 /proc/uptime)"
echo DONE
poweroff -f
EOF
chmod 755 "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$out/initrd.gz"

# --- the machines, side by side ---

boot() { # INDEX
    local suite=${suites[$1]} start
    start=$(date +%s)
    timeout "$vm_timeout" qemu-system-x86_64 -accel tcg -cpu "${cpu_models[$1]}" -m "$memory_mb" \
        -smp "${cpus[$1]}" -nographic -no-reboot -kernel "$cache/$suite/vmlinuz" \
        -initrd "$out/initrd.gz" -append "console=ttyS0 panic=-1 quiet" </dev/null 2>&1 |
        tr -d '\r' >"$out/$suite.console" || true
    echo $(($(date +%s) - start)) >"$out/$suite.seconds"
}

echo "bench/qemu.sh: booting ${SERIES:-${series[*]}} with $runs runs per contestant and N ($memory_mb MB each)" >&2
started=$(date +%s)
for i in "${chosen[@]}"; do
    boot "$i" &
done
wait
total=$(($(date +%s) - started))

# --- the tables ---

args=()
for i in "${chosen[@]}"; do
    args+=("${series[$i]}" "${suites[$i]}" "${cpus[$i]}" "$out/${suites[$i]}.console"
        "$(cat "$out/${suites[$i]}.seconds")")
done
python3 - "$vm_timeout" "${args[@]}" <<'EOF'
import json, re, statistics, sys

KINDS = ("launcher", "launcher-pid", "launcher-filter", "floor", "fork-floor")
LAUNCHERS, FLOORS = KINDS[:3], KINDS[3:]
timeout, rest = sys.argv[1], sys.argv[2:]
for at in range(0, len(rest), 5):
    series, suite, cpus, console, seconds = rest[at:at + 5]
    text = open(console, errors="replace").read()
    kernel = re.search(r"KERNEL (.*)$", text, re.M)
    print(f"\n== {series} ({suite}: {kernel.group(1) if kernel else 'did not boot'}, "
          f"-smp {cpus}): {seconds} s")
    runs = [json.loads(m) for m in re.findall(r"^RUN (\{.*\})$", text, re.M)]
    for r in runs:
        r.setdefault("contestant", r["kind"])

    def of(k, n, key):
        return [r[key] for r in runs if r["contestant"] == k and r["n"] == n]

    def fmt(m):
        return f"{m:.0f}" if m >= 100 else f"{m:.1f}"

    print("Medians of the launcher (pidfd path) / on the pid path (seccomp-wrap pidfds enosys) / "
          "under a filter refusing clone3 only / posix_spawn floor / forking floor, with each "
          "launcher's ratios to the posix_spawn and the forking floor in brackets:\n")
    print("| N | runs | figure | launcher | pid path | filter only | posix_spawn floor | "
          "forking floor |")
    print("|---|---|---|---|---|---|---|---|")
    for n in sorted({r["n"] for r in runs}):
        per = "/".join(str(len(of(k, n, "start_ms"))) for k in KINDS)
        for key in ("start_ms", "stop_ms"):
            med = {k: statistics.median(of(k, n, key) or [0]) for k in KINDS}
            cells = []
            for k in LAUNCHERS:
                ratio = ", ".join(f"{med[k] / med[f]:.2f}" if med[f] else "-" for f in FLOORS)
                cells.append(f"{fmt(med[k])} ({ratio})")
            cells += [fmt(med[f]) for f in FLOORS]
            print(f"| {n} | {per} | {key[:-3]} (ms) | " + " | ".join(cells) + " |")
    print("\nThe spread, min-max of the runs, in the same order:\n")
    print("| N | start (ms) | stop (ms) |")
    print("|---|---|---|")
    for n in sorted({r["n"] for r in runs}):
        cells = []
        for key in ("start_ms", "stop_ms"):
            spans = []
            for k in KINDS:
                vs = of(k, n, key) or [0]
                spans.append(f"{min(vs):.0f}-{max(vs):.0f}")
            cells.append(" / ".join(spans))
        print(f"| {n} | {cells[0]} | {cells[1]} |")
    for line in re.findall(r"^ERR (.*)$", text, re.M):
        print(f"  failed: {line}")
    paths = re.findall(r"^PATHS (.*)$", text, re.M)
    if paths:
        print("\novra-bench-start-paths 1000 2 200: " + "\n".join(paths))
    for line in re.findall(r"^SHARED (.*)$", text, re.M):
        print(f"\nThe launcher's children (a fleet of 1000): {line}")
    for line in re.findall(r"^SHARED-EXIT (.*)$", text, re.M):
        print(f"  that launcher's exit status and last line: {line}")
    for line in re.findall(r"^PIDFDS (.*)$", text, re.M):
        print(f"\nA launcher of 1000, {line}")
    mass = re.findall(r"^MASS (.*)$", text, re.M)
    if mass:
        print("\novra-bench-mass-end:\n" + "\n".join(mass))
    for line in re.findall(r"^UPTIME (.*)$", text, re.M):
        print(f"  guest uptime at {line} s")
    if not re.search(r"^DONE$", text, re.M):
        print(f"  (the machine did not finish within {timeout} s)")
    oops = re.search(r"Oops: .*|Kernel panic.*|BUG: .*|Out of memory.*", text)
    if oops:
        print(f"  (the kernel said: {oops.group(0)})")
EOF
echo
echo "bench/qemu.sh: $total s in all (consoles in $out/*.console)"
