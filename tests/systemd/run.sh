#!/usr/bin/env bash
# Runs the packaged unit under a real systemd, booted in a podman container: the .deb of the
# container preset's build (its static launcher, the unit in systemd's unit directory), made with
# cpack and installed with dpkg, and the preset's stand-in companions in /usr/bin:
#
#     cmake --preset container && cmake --build --preset container
#     tests/systemd/run.sh [BUILD_DIR]        # BUILD_DIR defaults to build/container
#
# Checks that the package installs the unit where systemd finds it without enabling or starting
# it, the start (every instance, the journal), the instance files' modes and owner, an
# instance restarted 15 s after it ended, the stop, a broken configuration retried after 15 s,
# that the sandbox really applies and blocks nothing the fleet does, the unit's exposure
# score, and that instances without a parent-death signal go with a launcher killed alone.
# The Debian root is built once and cached in build/images (tests/systemd/image.sh).
# Needs root, podman, runc, debootstrap and dpkg-dev. About a minute with the image cached.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/container}
unit=  # where the package put it, as systemd reports it (install_fleet)
tarball=build/images/sd-bookworm-1.tar  # bump the number when image.sh changes
name=ovra-systemd-test-$$-$RANDOM
image=localhost/$name
failures=0
# The start of a launcher line: its own time stamp.
L='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
check() {  # check WHAT COMMAND...: runs COMMAND, reports WHAT as passed or failed
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

in_box() { podman exec "$name" "$@"; }
journal() { in_box journalctl --no-pager -o cat -u ovra-launcher "$@"; }
unit_prop() { in_box systemctl show -p "$1" --value ovra-launcher; }
cursor() { in_box journalctl -n 0 --show-cursor | sed -n 's/^-- cursor: //p'; }

# Waits up to $1 seconds for `journal --after-cursor=$2` to hold $4 lines matching $3.
wait_lines() {
    local seconds=$1 after=$2 pattern=$3 count=$4 i
    for ((i = 0; i < seconds * 4; i++)); do
        if [ "$(journal --after-cursor="$after" | grep -cE -- "$pattern")" -ge "$count" ]; then
            return 0
        fi
        sleep 0.25
    done
    echo "  waited ${seconds}s for $count lines matching '$pattern'; the journal holds:" >&2
    journal --after-cursor="$after" | sed 's/^/    /' >&2
    return 1
}

cleanup() {
    podman rm -f "$name" >/dev/null 2>&1 || true
    podman rmi -f "$image" >/dev/null 2>&1 || true
}

require() {
    local tool
    [ "$(id -u)" = 0 ] || { echo "tests/systemd: needs root" >&2; exit 1; }
    for tool in podman runc debootstrap cpack dpkg-shlibdeps; do
        command -v "$tool" >/dev/null || { echo "tests/systemd: needs $tool" >&2; exit 1; }
    done
    for tool in src/ovra-launcher standins/ovra-server standins/ovra-client; do
        [ -x "$build/$tool" ] || { echo "tests/systemd: no $build/$tool" >&2; exit 1; }
    done
    # Packaging is set up in builds whose companions are in /usr/bin, as the container preset's.
    [ -f "$build/CPackConfig.cmake" ] || { echo "tests/systemd: $build packs no .deb" >&2; exit 1; }
}

boot() {
    local hard cgp i state
    hard=$(ulimit -Hn)
    cgp=$(awk -F: '$2 == "memory" { print $3 }' /proc/self/cgroup)
    podman import -q "$tarball" "$image" >/dev/null
    # runc, as crun cannot run on a hybrid cgroup layout; limits within the host's hard ones,
    # which the runtime may not raise; no network, as a bridge adds firewall chains on the
    # host; the caller's own cgroup; SYS_ADMIN, without which systemd skips the sandboxing
    # (SYS_PTRACE for PrivateUsers= with ProtectProc=); never --privileged. The tmpfs mounts
    # keep systemd from mounting v1 hierarchies that would take controllers from the host.
    podman run -d --name "$name" --runtime runc --systemd=always --network=none \
        --ulimit "nofile=$hard:$hard" --ulimit nproc=32768:32768 \
        ${cgp:+--cgroup-parent "$cgp"} --cap-add SYS_ADMIN --cap-add SYS_PTRACE \
        --tmpfs /sys/fs/cgroup/hugetlb --tmpfs /sys/fs/cgroup/perf_event \
        --tmpfs '/sys/fs/cgroup/net_cls,net_prio' \
        "$image" /sbin/init >/dev/null
    for ((i = 0; i < 60; i++)); do
        state=$(in_box systemctl is-system-running 2>/dev/null || true)
        case $state in running | degraded) break ;; esac
        sleep 0.5
    done
    echo "container $name: systemd ${state:-unreachable}"
    case $state in
    running | degraded) ;;
    *) podman logs "$name" 2>&1 | tail -20 >&2; exit 1 ;;
    esac
    # LoadCredential= needs shared mounts, which podman's private ones are not.
    in_box mount --make-rshared /
    [ "$(in_box findmnt -no PROPAGATION /run)" = shared ] || fail "/run is not a shared mount"
}

# The package of the build tree's launcher, as .ci/package-check.sh makes it for the release.
make_package() {
    local debs
    rm -rf "$build/packages"
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build/packages" >"$build/packages.log" 2>&1 ||
        { tail -20 "$build/packages.log" >&2; exit 1; }
    debs=("$build"/packages/ovra-launcher_*.deb)
    [ -f "${debs[0]}" ] || { echo "tests/systemd: cpack made no .deb" >&2; exit 1; }
    deb=${debs[0]}
}

install_fleet() {
    local listed
    podman cp "$deb" "$name:/tmp/ovra-launcher.deb"
    in_box dpkg -i /tmp/ovra-launcher.deb >/dev/null
    in_box rm /tmp/ovra-launcher.deb
    podman cp "$build/standins/ovra-server" "$name:/usr/bin/ovra-server"
    podman cp "$build/standins/ovra-client" "$name:/usr/bin/ovra-client"
    in_box chmod 0755 /usr/bin/ovra-server /usr/bin/ovra-client
    in_box systemctl daemon-reload
    # The unit the package holds is the one systemd loads, from its own unit directory.
    listed=$(in_box dpkg -L ovra-launcher | grep '/ovra-launcher\.service$' || true)
    unit=$(unit_prop FragmentPath)
    check "package: systemd loads its unit from ${unit:-nowhere}" test -n "$listed" -a "$unit" = "$listed"
    check "package: unit neither enabled nor started" \
        test "$(in_box systemctl is-enabled ovra-launcher 2>&1 || true)/$(unit_prop ActiveState)" = \
        disabled/inactive
    in_box install -d -m 0700 /etc/ovra-launcher
    # Enabled, so that systemd keeps the unit loaded and its results readable after a stop.
    in_box systemctl enable ovra-launcher 2>/dev/null
}

# Two servers and two clients; client[1] ends with status 1 a second after each start.
fleet='{
  "servers": [{"name": "s0", "password": "server secret"}, {"name": "s1"}],
  "clients": [
    {"listen": {"ip": "127.0.0.1", "port": 1080},
     "connect": {"ip": "127.0.0.1", "port": 7000},
     "config": {"name": "c0", "key": "client secret"}},
    {"listen": {"ip": "127.0.0.1", "port": 5353, "proto": "udp"},
     "connect": {"ip": "127.0.0.1", "port": 7001},
     "config": {"name": "c1", "exitAfterMs": 1000, "exitStatus": 1}}
  ]
}'

put_config() {
    printf '%s\n' "$1" | podman exec -i "$name" sh -c 'cat >/etc/ovra-launcher/config.json'
    in_box chmod 0600 /etc/ovra-launcher/config.json
}

# The score, with systemd's own analyzer from the image.
check_score() {
    local out
    # verify exits 0 after a directive it ignores as malformed: any message is a failure.
    out=$(in_box systemd-analyze verify --man=no ovra-launcher.service 2>&1) || out+=" (failed)"
    check "systemd-analyze verify: no complaints${out:+: $out}" test -z "$out"
    if out=$(in_box systemd-analyze security --offline=true --threshold=20 "$unit" 2>&1); then
        pass "security: $(grep -o 'Overall exposure level.*' <<<"$out")"
    else
        fail "security threshold 2.0: $(grep -o 'Overall exposure level.*' <<<"$out")"
    fi
}

# The launcher runs as the service's own user, unprivileged, under seccomp and with
# no_new_privs: so the rest of the test runs with the sandbox in force, not silently skipped.
check_sandbox() {
    local pid=$1 status uid ns root
    status=$(in_box cat "/proc/$pid/status" || true)
    uid=$(awk '$1 == "Uid:" { print $2 }' <<<"$status")
    check "launcher runs as an unprivileged user" test "${uid:-0}" -ne 0
    check "launcher has no capabilities" grep -q $'^CapBnd:\t0000000000000000$' <<<"$status"
    check "launcher runs under a seccomp filter" grep -q $'^Seccomp:\t2$' <<<"$status"
    check "launcher has no_new_privs" grep -q $'^NoNewPrivs:\t1$' <<<"$status"
    for ns in mnt user; do
        check "launcher in a $ns namespace of its own" test \
            "$(in_box readlink "/proc/$pid/ns/$ns" || true)" != "$(in_box readlink "/proc/1/ns/$ns")"
    done
    # The last mount on / is the one it sees.
    root=$(in_box cat "/proc/$pid/mountinfo" | awk '$5 == "/" { o = $6 } END { print o }' || true)
    check "launcher sees / read-only" test "${root%%,*}" = ro
    check "configuration in /etc stays root-only" \
        test "$(in_box stat -c '%a %U' /etc/ovra-launcher/config.json)" = "600 root"
    check "its credential is readable by the service's user alone" test \
        "$(in_box stat -c '%a %u' /run/credentials/ovra-launcher.service/config.json)" = \
        "400 $uid"
}

# Every instance file 0600 and owned by the launcher's user, in a 0700 tmp/ of a 0700 state
# directory.
check_instance_files() {
    local pid=$1 uid dir=/var/lib/private/ovra-launcher files bad
    uid=$(in_box stat -c %u "/proc/$pid" || true)
    check "state directory 0700" test "$(in_box stat -c %a "$dir")" = 700
    check "tmp/ 0700, owned by the service's user" \
        test "$(in_box stat -c '%a %u' "$dir/tmp")" = "700 $uid"
    files=$(in_box find "$dir/tmp" -name '*.json' -printf '%m %U %f\n' || true)
    check "one instance file per entry" test "$(wc -l <<<"$files")" -eq 4
    bad=$(awk -v u="$uid" '$1 != "600" || $2 != u' <<<"$files")
    check "instance files 0600, owned by the service's user" test -z "$bad"
    [ -z "$bad" ] || printf '%s\n' "$bad" >&2
}

# Seconds between the first line matching $2 and the next matching $3, after cursor $1.
gap_seconds() {
    in_box journalctl --no-pager -o short-unix -u ovra-launcher --after-cursor="$1" |
        awk -v a="$2" -v b="$3" '
            t == "" && $0 ~ a { t = $1; next }
            t != "" && $0 ~ b { printf "%.2f\n", $1 - t; exit }'
}

# Whether $1 (seconds, as gap_seconds gives them) is in [$2, $3).
within() { awk -v g="${1:-x}" -v lo="$2" -v hi="$3" 'BEGIN { exit !(g ~ /^[0-9.]+$/ && g >= lo && g < hi) }'; }

test_start_restart_stop() {
    local mark pid gap name_
    put_config "$fleet"
    mark=$(cursor)
    check "systemctl start" in_box systemctl start ovra-launcher
    check "every instance starts" wait_lines 10 "$mark" "$L"'started (server|client)\[[01]\] \(pid [0-9]+\)$' 4
    check "instance files written" wait_lines 5 "$mark" "$L"'(server|client)\[[01]\] config -> tmp/[0-9a-f-]{36}\.json$' 4
    check "companions' output in the journal" wait_lines 5 "$mark" '^ovra-(server|client): running with tmp/' 4
    pid=$(unit_prop MainPID)
    check_sandbox "$pid"
    check_instance_files "$pid"

    check "an instance that ends is restarted" wait_lines 25 "$mark" "$L"'started client\[1\]' 2
    check "its end is logged" wait_lines 1 "$mark" "$L"'client\[1\] exited with error: exit status 1, restarting in 15s$' 1
    gap=$(gap_seconds "$mark" 'client\[1\] exited with error' 'started client\[1\]')
    check "restarted 15 s after its end (took ${gap:-?} s)" within "$gap" 14.5 16.5
    check "launcher still running after the restart" test "$(unit_prop ActiveState)" = active
    check "launcher is the same process" test "$(unit_prop MainPID)" = "$pid"

    check "systemctl stop" in_box systemctl stop ovra-launcher
    check "stop: shutting down..." wait_lines 5 "$mark" "$L"'shutting down\.\.\.$' 1
    for name_ in 'server\[0\]' 'server\[1\]' 'client\[0\]' 'client\[1\]'; do
        check "stop: stopping ${name_//\\/}" wait_lines 1 "$mark" "${L}stopping $name_ \\(pid [0-9]+\\)$" 1
    done
    check "stop: all processes stopped" wait_lines 1 "$mark" "$L"'all processes stopped$' 1
    check "stop: Result=success, exited with status 0" test \
        "$(unit_prop Result)/$(unit_prop ExecMainCode)/$(unit_prop ExecMainStatus)" = success/1/0
    check "nothing blocked by the sandbox" test -z \
        "$(journal --after-cursor="$mark" | grep -iE 'status=31/SYS|bad system call|permission denied|operation not permitted')"
}

test_broken_config() {
    local mark gap
    put_config '{"servers": [{"name": "s0"}'
    mark=$(cursor)
    check "broken config: systemctl start" in_box systemctl start ovra-launcher
    check "broken config: error: parse config" wait_lines 5 "$mark" "$L"'error: parse config: ' 1
    sleep 0.5
    check "broken config: exit status 1" \
        test "$(unit_prop ExecMainCode)/$(unit_prop ExecMainStatus)" = 1/1
    check "broken config: retried by Restart=on-failure" wait_lines 25 "$mark" "$L"'error: parse config: ' 2
    gap=$(gap_seconds "$mark" 'error: parse config' 'error: parse config')
    check "broken config: retried after 15 s (took ${gap:-?} s)" within "$gap" 14.5 16.5
    check "broken config: NRestarts counted" test "$(unit_prop NRestarts)" -ge 1
    check "broken config: nothing written" test -z \
        "$(journal --after-cursor="$mark" | grep -E 'config -> | started ')"
    in_box systemctl stop ovra-launcher
}

# Every instance drops its parent-death signal at its start, as the kernel drops it for one that
# execs a set-user-ID or file-capability program or changes its credentials.
killed_fleet='{
  "servers": [{"dropDeathSignal": true}, {"dropDeathSignal": true}],
  "clients": [
    {"listen": {"ip": "127.0.0.1", "port": 1080},
     "connect": {"ip": "127.0.0.1", "port": 7000}, "config": {"dropDeathSignal": true}}
  ]
}'

# Process $1 of the container as "pid name start-time" while it runs (not a zombie), the start
# time (clock ticks after boot) telling it from a process that gets its pid later; else nothing.
identity() {
    local stat comm  # not `name`: in_box needs the container's
    stat=$(in_box cat "/proc/$1/stat" 2>/dev/null) || return 0
    comm=${stat#*(}
    comm=${comm%)*}
    stat=${stat##*) }  # the fields after the name, the state first
    [ "${stat%% *}" != Z ] || return 0
    echo "$1 $comm $(awk '{ print $20 }' <<<"$stat")"
}

# The processes in cgroup $1, from whichever of the container's hierarchies holds it.
cgroup_procs() {
    in_box sh -c 'for d in /sys/fs/cgroup /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
        if [ -f "$d$1/cgroup.procs" ]; then cat "$d$1/cgroup.procs"; fi; done' sh "$1" | sort -un
}

# The launcher alone killed with SIGKILL: its instances, which no parent-death signal ends, are
# killed by systemd with whatever else is left in the unit's cgroup (KillMode=mixed, as
# control-group would), before any restart.
test_killed_launcher() {
    local mark main cg pids running others left i
    put_config "$killed_fleet"
    mark=$(cursor)
    check "killed launcher: systemctl start" in_box systemctl start ovra-launcher
    check "killed launcher: every instance starts" \
        wait_lines 10 "$mark" "$L"'started (server|client)\[[01]\] \(pid [0-9]+\)$' 3
    check "killed launcher: every instance cleared its parent-death signal" \
        wait_lines 5 "$mark" '^ovra-(server|client): parent-death signal cleared$' 3
    main=$(unit_prop MainPID)
    cg=$(unit_prop ControlGroup)
    pids=$(journal --after-cursor="$mark" |
        sed -nE 's/^[0-9/]+ [0-9:]+ started [a-z]+\[[0-9]+\] \(pid ([0-9]+)\)$/\1/p' | sort -un)
    running=$(for p in $pids; do identity "$p"; done)
    others=$(cgroup_procs "$cg" | grep -vx "$main" || true)
    check "killed launcher: the unit's cgroup holds the launcher and the 3 instances it started" \
        test "$(echo $others)/$(grep -c . <<<"$running")" = "$(echo $pids)/3"
    [ "$(echo $others)" = "$(echo $pids)" ] ||
        echo "  in the cgroup besides $main: $(echo $others); started: $(echo $pids)" >&2

    check "killed launcher: systemctl kill --kill-whom=main -s KILL" \
        in_box systemctl kill --kill-whom=main -s KILL ovra-launcher
    for ((i = 0; i < 20; i++)); do
        left=$(cgroup_procs "$cg"; for p in $pids; do identity "$p"; done |
            grep -Fx -- "$running" || true)
        [ -z "$left" ] && break
        sleep 0.25
    done
    check "killed launcher: no instance left, in the cgroup or by pid${left:+: $(echo $left)}" \
        test -z "$left"
    check "killed launcher: Result=signal, killed by SIGKILL, restart pending" test \
        "$(unit_prop Result)/$(unit_prop ExecMainCode)/$(unit_prop ExecMainStatus)/$(unit_prop SubState)" = \
        signal/2/9/auto-restart
    in_box systemctl stop ovra-launcher
}

require
trap cleanup EXIT
make_package
tests/systemd/image.sh "$tarball"
boot
install_fleet
check_score
test_start_restart_stop
test_broken_config
test_killed_launcher

if [ "$failures" -ne 0 ]; then
    echo "tests/systemd: $failures check(s) failed" >&2
    exit 1
fi
echo "tests/systemd: all checks passed"
