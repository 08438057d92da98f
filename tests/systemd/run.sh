#!/usr/bin/env bash
# Runs the packaged unit under a real systemd, booted in podman containers, one per Debian suite:
# bullseye (systemd 247, the unit's floor), bookworm (252) and trixie (257), all at once, each in
# a container of its own. In each, the .deb of the container preset's build (its static launcher,
# the unit in systemd's unit directory), made with cpack and installed with dpkg, and the
# preset's stand-in companions in /usr/bin:
#
#     cmake --preset container && cmake --build --preset container
#     tests/systemd/run.sh [BUILD_DIR [SUITE...]]   # build/container and all three by default
#
# Checks on each suite that the package installs the unit where systemd finds it without
# enabling or starting it, that systemd-analyze verify has nothing to say about it, its exposure
# score, OOMPolicy=continue, the start (every instance, the journal), the instance files' modes
# and owner, an instance restarted 15 s after it ended, the stop, a broken configuration retried
# after 15 s, that the sandbox really applies and blocks nothing the fleet does, that
# instances without a parent-death signal go with a launcher killed alone, the start-up error
# under a system-call filter that kills or returns an errno, the fleet with the drop-in for
# systemd before 247, and the package's life cycle (tests/systemd/package_lifecycle.sh).
# Each suite's lines are prefixed with its name and kept in BUILD_DIR/systemd/SUITE.log; the
# summary at the end gives each suite's result and time, and the exit status is 0 only if
# every suite passed. The Debian roots are built once and cached as build/images/sd-SUITE-N.tar
# (tests/systemd/image.sh). Needs root, podman, runc, debootstrap and dpkg-dev. About
# 2 minutes with the images cached, a minute more to build them.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/container}
shift || true
if [ $# -gt 0 ]; then suites=("$@"); else suites=(bullseye bookworm trixie); fi
image_version=1  # bump it when image.sh changes what goes into a root
images=build/images
logs=$build/systemd
run_id=ovra-systemd-test-$$-$RANDOM
# Per suite, set by run_suite in the suite's own subshell.
suite=
name=
image=
unit=  # where the package put it, as systemd reports it (install_fleet)
deb=   # the package (make_package)
suite_started=0
image_state=
failures=0
passes=0
# The start of a launcher line: its own time stamp.
L='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() {
    echo "ok: $*"
    passes=$((passes + 1))
}
skip() { echo "SKIP: $*"; }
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
    for tool in podman runc debootstrap cpack dpkg-shlibdeps sed tee; do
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
    podman import -q "$images/sd-$suite-$image_version.tar" "$image" >/dev/null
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
    echo "container $name: systemd $(in_box systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p') ${state:-unreachable}"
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
    # Both as real paths: on trixie, with /lib a link to usr/lib, systemd names /usr/lib.
    listed=$(in_box dpkg -L ovra-launcher | grep '/ovra-launcher\.service$' || true)
    [ -z "$listed" ] || listed=$(in_box realpath "$listed")
    unit=$(unit_prop FragmentPath)
    [ -z "$unit" ] || unit=$(in_box realpath "$unit")
    check "package: systemd loads its unit from ${unit:-nowhere}" test -n "$listed" -a "$unit" = "$listed"
    check "package: unit neither enabled nor started" \
        test "$(in_box systemctl is-enabled ovra-launcher 2>&1 || true)/$(unit_prop ActiveState)" = \
        disabled/inactive
    check "unit: OOMPolicy=continue" test "$(unit_prop OOMPolicy)" = continue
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

# The unit checked and scored by systemd's own analyzer from the image: the unit file where
# the analyzer can score one offline (systemd 250 and later), else the loaded unit by name.
check_score() {
    local out score
    # verify exits 0 after a directive it ignores as malformed: any message is a failure.
    out=$(in_box systemd-analyze verify --man=no ovra-launcher.service 2>&1) || out+=" (failed)"
    check "systemd-analyze verify: no complaints${out:+: $out}" test -z "$out"
    # grep -c reads to the end, where -q could leave systemd-analyze to die of SIGPIPE.
    if [ "$(in_box systemd-analyze security --help 2>/dev/null | grep -c -- --offline)" -gt 0 ]; then
        out=$(in_box systemd-analyze security --offline=true "$unit" 2>&1 || true)
    else
        out=$(in_box systemd-analyze security ovra-launcher.service 2>&1 || true)
    fi
    out=$(grep -o 'Overall exposure level.*' <<<"$out" || true)
    score=$(sed -nE 's/.*: ([0-9]+\.[0-9]+) .*/\1/p' <<<"$out")
    check "security: ${out:-no score} (at most 2.0)" within "$score" 0 2.05
}

# The launcher runs as the service's own user, unprivileged, under seccomp and with
# no_new_privs: so the rest of the test runs with the sandbox in force, not silently skipped.
check_sandbox() {
    local pid=$1 status uid ns root cred=/run/credentials/ovra-launcher.service/config.json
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
    check "its credential is read-only, readable by the service's user and not by nobody" test \
        "$(readable_as "$uid" "$cred")/$(readable_as 65534 "$cred")/$(in_box stat -c %A "$cred" | tr -cd w)" = \
        yes/no/
}

# Whether user $1 can read file $2: yes or no. systemd 247 to 252 make a credential the
# service user's own (0400), 257 leaves it root's with an access list entry for that user.
readable_as() {
    if in_box setpriv --reuid="$1" --regid="$1" --clear-groups cat "$2" >/dev/null 2>&1; then
        echo yes
    else
        echo no
    fi
}

# Every instance file 0600 and owned by the launcher's user, in a 0700 tmp/ of a 0700 state
# directory. The owners as the service sees them, in its own mount namespace: from systemd 256
# on, the state directory of a dynamic user is owned by nobody on disk and mounted into the
# service idmapped to its user.
check_instance_files() {
    local pid=$1 uid dir=/var/lib/private/ovra-launcher files bad
    uid=$(in_box stat -c %u "/proc/$pid" || true)
    check "state directory 0700" test "$(in_box stat -c %a "$dir")" = 700
    check "tmp/ 0700, owned by the service's user" \
        test "$(in_box nsenter -t "$pid" -m stat -c '%a %u' "$dir/tmp")" = "700 $uid"
    files=$(in_box nsenter -t "$pid" -m find "$dir/tmp" -name '*.json' -printf '%m %U %f\n' || true)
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

    # --kill-who=, which systemd 252 renamed --kill-whom= and still takes.
    check "killed launcher: systemctl kill --kill-who=main -s KILL" \
        in_box systemctl kill --kill-who=main -s KILL ovra-launcher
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

# What the unit's processes wrote to the journal after cursor $1 (their standard output and
# error, under the launcher's name), without systemd's own lines about the unit. Told apart by
# that name, as systemd 247's journalctl finds nothing after a cursor with a field match.
launcher_output() {
    in_box journalctl --no-pager -o short-unix -u ovra-launcher --after-cursor="$1" |
        sed -nE 's/^[0-9.]+ [^ ]+ ovra-launcher\[[0-9]+\]: //p'
}

# Waits up to 5 s for the unit's SubState to be $1.
wait_substate() {
    local i
    for ((i = 0; i < 20; i++)); do
        [ "$(unit_prop SubState)" = "$1" ] && return 0
        sleep 0.25
    done
    return 1
}

dropins=/etc/systemd/system/ovra-launcher.service.d

# Drop-in $1 with the text $2 (may be empty, to remove it), then a daemon-reload.
put_dropin() {
    if [ -n "$2" ]; then
        printf '[Service]\n%s\n' "$2" |
            podman exec -i "$name" sh -c 'mkdir -p "$1" && cat >"$1/$2.conf"' sh "$dropins" "$1"
    else
        in_box rm -f "$dropins/$1.conf"
    fi
    in_box systemctl daemon-reload
}

# System-call filters that take calls out of the launcher's reach, by a kill (systemd's default
# action for a call outside the filter, SIGSYS) or by an errno. Without the pidfd calls (an
# older systemd's lists, a profile that never heard of them) the launcher holds its children by
# pid: the fleet runs, with no pidfd in the launcher's descriptors, and stops in order. Without
# a call of the floor (timerfd_create) it exits 1 with the one line that names the call, and
# systemd records an exit, not a kill by SIGSYS. Each case: its name, then the drop-in's lines.
pidfd_cases=(
    "kill|SystemCallFilter=~pidfd_open pidfd_send_signal"
    "errno|SystemCallFilter=~pidfd_open pidfd_send_signal
SystemCallErrorNumber=EPERM"
)
floor_cases=(
    "kill|SystemCallFilter=~timerfd_create"
    "errno|SystemCallFilter=~timerfd_create
SystemCallErrorNumber=EPERM"
)

# The number of pidfds process $1 holds.
pidfds_of() {
    in_box sh -c 'ls -l /proc/$1/fd 2>/dev/null | grep -c "anon_inode:\[pidfd\]"' sh "$1" || true
}

test_syscall_filters() {
    local case_ what mark out pid
    put_config "$fleet"
    for case_ in "${pidfd_cases[@]}"; do
        what="filter that refuses the pidfd calls by ${case_%%|*}"
        put_dropin filter "${case_#*|}"
        mark=$(cursor)
        check "$what: systemctl start" in_box systemctl start ovra-launcher
        check "$what: every instance starts" \
            wait_lines 10 "$mark" "$L"'started (server|client)\[[01]\] \(pid [0-9]+\)$' 4
        pid=$(unit_prop MainPID)
        check "$what: the launcher holds no pidfd" test "$(pidfds_of "$pid")" = 0
        check "$what: no error line" test -z "$(launcher_output "$mark" | grep -E "${L}error: ")"
        check "$what: systemctl stop" in_box systemctl stop ovra-launcher
        check "$what: all processes stopped" wait_lines 5 "$mark" "$L"'all processes stopped$' 1
        check "$what: exited with status 0 ($(unit_prop ExecMainCode)/$(unit_prop ExecMainStatus))" \
            test "$(unit_prop ExecMainCode)/$(unit_prop ExecMainStatus)" = 1/0
        check "$what: no status=31/SYS" test -z \
            "$(journal --after-cursor="$mark" | grep -E 'status=31/SYS|signal=SYS')"
        put_dropin filter ""
    done
    for case_ in "${floor_cases[@]}"; do
        what="filter that refuses timerfd_create by ${case_%%|*}"
        put_dropin filter "${case_#*|}"
        mark=$(cursor)
        check "$what: systemctl start" in_box systemctl start ovra-launcher
        check "$what: the launcher ends, a restart pending" wait_substate auto-restart
        # The journal may take its lines from the stream after systemd has seen the exit.
        wait_lines 5 "$mark" "$L"'error: ' 1 2>/dev/null || true
        out=$(launcher_output "$mark")
        check "$what: one line, error: check kernel: timerfd_create: ...${out:+ ($out)}" \
            test "$(grep -c . <<<"$out")/$(grep -cE "${L}error: check kernel: timerfd_create: " <<<"$out")" = 1/1
        check "$what: exited with status 1, not killed ($(unit_prop ExecMainCode)/$(unit_prop ExecMainStatus))" \
            test "$(unit_prop ExecMainCode)/$(unit_prop ExecMainStatus)" = 1/1
        check "$what: no status=31/SYS" test -z \
            "$(journal --after-cursor="$mark" | grep -E 'status=31/SYS|signal=SYS')"
        in_box systemctl stop ovra-launcher
        put_dropin filter ""
    done
    check "filters: drop-in removed" test -z "$(unit_prop DropInPaths)"
}

# The drop-in for systemd before 247, installed as its top comment says on a systemd that does
# not need it: the configuration reaches the fleet through the runtime directory instead of the
# credential, and the rest of the sandbox stays as it was.
test_before_247() {
    local conf=contrib/systemd/before-247.conf mark pid uid out
    if [ ! -f "$conf" ]; then
        skip "before-247: no $conf"
        return 0
    fi
    put_config "$fleet"
    podman cp "$conf" "$name:/tmp/before-247.conf"
    in_box install -D -m 0644 /tmp/before-247.conf "$dropins/before-247.conf"
    in_box rm /tmp/before-247.conf
    in_box systemctl daemon-reload
    out=$(in_box systemd-analyze verify --man=no ovra-launcher.service 2>&1) || out+=" (failed)"
    check "before-247: systemd-analyze verify: no complaints${out:+: $out}" test -z "$out"
    mark=$(cursor)
    if in_box systemctl enable --now ovra-launcher 2>/dev/null; then
        pass "before-247: systemctl enable --now"
    else
        fail "before-247: systemctl enable --now; the journal holds:"
        journal --after-cursor="$mark" | sed 's/^/    /' >&2
        in_box systemctl stop ovra-launcher
        remove_before_247
        return 0
    fi
    check "before-247: every instance starts" \
        wait_lines 10 "$mark" "$L"'started (server|client)\[[01]\] \(pid [0-9]+\)$' 4
    check "before-247: companions' output in the journal" \
        wait_lines 5 "$mark" '^ovra-(server|client): running with tmp/' 4
    pid=$(unit_prop MainPID)
    uid=$(in_box stat -c %u "/proc/$pid" || true)
    check "before-247: the launcher reads the runtime directory's copy" test \
        "$(in_box cat "/proc/$pid/cmdline" | tr '\0' ' ')" = \
        "/usr/bin/ovra-launcher /run/ovra-launcher/config.json "
    check "before-247: the copy is 0400, the service's user's" test \
        "$(in_box stat -c '%a %u' /run/ovra-launcher/config.json)/$(in_box stat -c '%a %u' /run/ovra-launcher)" = \
        "400 $uid/700 $uid"
    check "before-247: launcher runs as an unprivileged user, under seccomp" \
        test "${uid:-0}" -ne 0 -a "$(in_box awk '$1 == "Seccomp:" { print $2 }' "/proc/$pid/status")" = 2
    check "before-247: systemctl stop" in_box systemctl stop ovra-launcher
    check "before-247: stop: all processes stopped, status 0" test \
        "$(journal --after-cursor="$mark" | grep -cE "$L"'all processes stopped$')/$(unit_prop ExecMainCode)/$(unit_prop ExecMainStatus)" = 1/1/0
    check "before-247: the copy goes with the runtime directory" in_box test ! -e /run/ovra-launcher
    check "before-247: nothing blocked by the sandbox" test -z \
        "$(journal --after-cursor="$mark" | grep -iE 'status=31/SYS|bad system call|permission denied|operation not permitted')"
    remove_before_247
}

remove_before_247() {
    in_box rm "$dropins/before-247.conf"
    in_box systemctl daemon-reload
    check "before-247: drop-in removed" test -z "$(unit_prop DropInPaths)"
}

# The package's install, enable, start, upgrade, removal and purge, with nothing left behind.
test_lifecycle() {
    local script=tests/systemd/package_lifecycle.sh
    if [ ! -f "$script" ]; then
        skip "package life cycle: no $script"
        return 0
    fi
    # shellcheck source=package_lifecycle.sh
    . "$script"
    test_package_lifecycle "$deb"
}

# Every check on one suite, in its own container; meant for a subshell of its own. Ends with
# the suite's status, and leaves its counts and time in $logs/$suite.result.
run_suite() {
    suite=$1
    name=$run_id-$suite
    image=localhost/$name
    suite_started=$SECONDS
    image_state=cached
    echo "$BASHPID" >"$logs/$suite.pid"
    trap 'rc=$?; cleanup; record_result "$rc"' EXIT
    [ -s "$images/sd-$suite-$image_version.tar" ] || image_state=built
    tests/systemd/image.sh "$suite" "$images/sd-$suite-$image_version.tar"
    boot
    install_fleet
    check_score
    test_start_restart_stop
    test_broken_config
    test_killed_launcher
    test_syscall_filters
    test_before_247
    test_lifecycle
    if [ "$failures" -ne 0 ]; then
        echo "tests/systemd: $suite: $failures check(s) failed, $passes passed" >&2
        exit 1
    fi
    echo "tests/systemd: $suite: all $passes checks passed"
}

# The suite's status $1, its counts and its time, for the summary.
record_result() {
    echo "$1 $passes $failures $((SECONDS - suite_started)) $image_state" >"$logs/$suite.result"
}

# Ends the suites still running, had this script been cut short, and removes whatever
# containers and images they left.
cleanup_all() {
    local s pid
    for s in "${suites[@]}"; do
        if [ ! -f "$logs/$s.result" ] && read -r pid <"$logs/$s.pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
        fi
    done
    for s in "${suites[@]}"; do
        podman rm -f "$run_id-$s" >/dev/null 2>&1 || true
        podman rmi -f "localhost/$run_id-$s" >/dev/null 2>&1 || true
    done
}

require
mkdir -p "$logs"
for s in "${suites[@]}"; do
    rm -f "$logs/$s.result" "$logs/$s.pid"
done
trap cleanup_all EXIT
trap 'exit 130' INT TERM
make_package
started=$SECONDS
jobs_=()
for s in "${suites[@]}"; do
    # Each suite's lines, standard error too, prefixed with its name as they come.
    (run_suite "$s") 2>&1 | sed -u "s/^/$s: /" | tee "$logs/$s.log" &
    jobs_+=($!)
done
wait "${jobs_[@]}" || true

status=0
echo "tests/systemd: summary (logs in $logs)"
for s in "${suites[@]}"; do
    if read -r rc passed failed seconds image <"$logs/$s.result" 2>/dev/null; then
        printf '  %-9s %-4s %3d passed, %d failed, %3d s (image %s)\n' "$s" \
            "$([ "$rc" = 0 ] && echo ok || echo FAIL)" "$passed" "$failed" "$seconds" "$image"
        grep -F "$s: FAIL: " "$logs/$s.log" | sed 's/^/      /' || true
        [ "$rc" = 0 ] || status=1
    else
        echo "  $s FAIL: ended without a result"
        status=1
    fi
done
echo "  total     $((SECONDS - started)) s"
[ "$status" = 0 ] && echo "tests/systemd: all checks passed on ${suites[*]}" ||
    echo "tests/systemd: checks failed" >&2
exit "$status"
