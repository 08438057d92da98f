#!/bin/sh
# The /init of the kernel tests' initramfs (see run.sh): busybox, the static launcher at
# /usr/bin/ovra-launcher, the static stand-ins at /usr/bin/ovra-server and /usr/bin/ovra-client,
# /usr/bin/seccomp-wrap and /usr/bin/startup-steps, all of the machine's architecture, and
# perhaps the configuration reader's unit tests in /usr/lib/ovra-tests. Runs every scenario in
# each mode the kernel's command line names (ovra_modes=plain,enosys,eperm,kill; plain when it
# names none, see "the run" below), each in a directory of its own under /run/MODE, and prints
# one line per scenario on the console:
#
#   RESULT <name> PASS|FAIL <detail>
#
# <name> being MODE/NAME in a mode other than plain; then powers the machine off. The modes run
# side by side, and in each the long scenarios (mostly waiting out the launcher's 15 s and 10 s)
# beside the short ones; a scenario that gives no result within 110 s is a FAIL. The machine is
# busy throughout, hence waits that spare processes: on two host cores shared with run.sh's
# other x86-64 machines, one mode's scenarios end some 23 s after power-on, the four modes' on
# 5.10 some 35 s (55 s with the arm64 machine on the same two cores).
/bin/busybox mkdir -p /proc /sys /dev /run /tmp /sbin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
echo "KERNEL $(uname -r) $(uname -m) $(grep -c ^processor /proc/cpuinfo)cpu"

# --- helpers ---

# Waits SECONDS (a fraction too) in the shell itself: a read on a FIFO nothing writes to. A
# sleep would be a process, and every wait below polls ten times a second, in some thirty
# scenarios at once on 5.10.
mkfifo /run/nap
nap() { read -r -t "$1" _ <>/run/nap; }

# The launcher's messages in FILE, stamps taken off.
msgs() { sed -E 's/^[0-9]{4}\/[0-9]{2}\/[0-9]{2} [0-9:]{8} //' "$1"; }

# How many of FILE's messages match the extended regular expression RE in full. One process: a
# scenario that waits runs this ten times a second.
count_lines() { grep -Ec -- "^([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} )?($2)\$" "$1"; }

# Waits up to SECONDS for N (default 1) of FILE's messages to match RE in full. A wait of 20 s
# or more is one for a restart or a force kill, 10 s or 15 s off: it looks twice a second.
wait_line() { # FILE RE SECONDS [N]
    _n=${4:-1}
    _step=1
    [ "$3" -lt 20 ] || _step=5
    _t=$(($3 * 10))
    while [ "$_t" -gt 0 ]; do
        [ "$(count_lines "$1" "$2")" -ge "$_n" ] && return 0
        nap "0.$_step"
        _t=$((_t - _step))
    done
    return 1
}

# Waits up to SECONDS for N lines of FILE (the stand-ins' standard output) to match RE.
wait_out() { # FILE RE N SECONDS
    _t=$(($4 * 10))
    while [ "$_t" -gt 0 ]; do
        [ "$(grep -Ec -- "$2" "$1" 2>/dev/null)" -ge "$3" ] && return 0
        nap 0.1
        _t=$((_t - 1))
    done
    return 1
}

# The time of day, in seconds, of the Nth (default first) message of FILE matching RE in full.
stamp_of() { # FILE RE [N]
    grep -E -- "^[0-9/]{10} [0-9:]{8} $2\$" "$1" | sed -n "${3:-1}p" |
        awk '{split($2, t, ":"); print t[1] * 3600 + t[2] * 60 + t[3]}'
}

# Seconds from stamp A to stamp B, across midnight too.
since() { echo $((($2 - $1 + 86400) % 86400)); }

# The processes of a scenario still there: a stand-in, or a child of the launcher before its
# exec (which still bears the launcher's name), or the launcher itself, whose working directory
# is DIR. The shell that runs the scenario shares the directory, hence the name too. The names
# are read by the shell itself: a process per entry of /proc costs seconds under emulation.
left_in() { # DIR
    _c=0
    for _p in /proc/[0-9]*; do
        _comm=
        { read -r _comm <"$_p/comm"; } 2>/dev/null
        case "$_comm" in
        ovra-server | ovra-client | ovra-launcher)
            [ "$(readlink "$_p/cwd" 2>/dev/null)" = "$1" ] && _c=$((_c + 1))
            ;;
        esac
    done
    echo "$_c"
}

# Whether process PID is a zombie, read by the shell itself: the state follows the name's ")".
zombie() { # PID
    _st=
    { read -r _st <"/proc/$1/stat"; } 2>/dev/null
    _st=${_st##*) }
    [ "${_st%% *}" = Z ]
}

# Waits up to SECONDS for process PID (a child of this shell) to end; sets $status to its exit
# status, or to "running" after killing it when it did not end in time.
wait_exit() { # PID SECONDS
    _t=$(($2 * 10))
    while kill -0 "$1" 2>/dev/null && ! zombie "$1"; do
        if [ "$_t" -le 0 ]; then
            kill -KILL "$1" 2>/dev/null
            wait "$1" 2>/dev/null
            status=running
            return 1
        fi
        nap 0.1
        _t=$((_t - 1))
    done
    wait "$1"
    status=$?
    return 0
}

# The last few lines the launcher logged, for a failure's detail.
tail_of() { msgs "$1" | grep -v '^ovra-' | tail -n "${2:-2}" | tr '\n' '|'; }

# A fresh directory for scenario NAME of the mode, holding config.json from standard input; cds
# into it.
setup() { # NAME
    dir=/run/$mode/$1
    mkdir -p "$dir"
    cat >"$dir/config.json"
    cd "$dir" || exit 1
}

# Starts the launcher in the scenario's directory, under the mode's wrapper and then the wrapper
# arguments given if any (seccomp-wrap CALL ACTION ... --); sets $pid.
start() {
    $wrap "$@" /usr/bin/ovra-launcher config.json </dev/null >out 2>log &
    pid=$!
}

# A scenario's name on its RESULT line: NAME in the plain mode, MODE/NAME in another.
label() { # MODE NAME
    if [ "$1" = plain ]; then echo "$2"; else echo "$1/$2"; fi
}

pass() { echo "RESULT $(label "$mode" "$name") PASS $*"; }
fail() {
    echo "RESULT $(label "$mode" "$name") FAIL $*"
    kill -KILL "$pid" 2>/dev/null
    exit 0
}

# Sends SIGTERM and checks the orderly end: exit status 0 within SECONDS (default 15), the log
# ending with "all processes stopped" unless the force line is expected, and nothing left.
stop_and_check() { # [SECONDS]
    kill -TERM "$pid"
    wait_exit "$pid" "${1:-15}" || fail "no exit ${1:-15} s after SIGTERM: $(tail_of log)"
    [ "$status" = 0 ] || fail "exit status $status after SIGTERM: $(tail_of log)"
    _left=$(left_in "$dir")
    [ "$_left" = 0 ] || fail "$_left processes left after the exit"
}

ends_stopped() {
    [ "$(msgs log | grep -v '^ovra-' | tail -n 1)" = "all processes stopped" ] ||
        fail "the log does not end with 'all processes stopped': $(tail_of log 3)"
}

# How many pidfds the launcher holds: links of its /proc/PID/fd to anon_inode:[pidfd].
pidfds_held() {
    _n=0
    for _l in /proc/"$pid"/fd/*; do
        [ "$(readlink "$_l" 2>/dev/null)" = 'anon_inode:[pidfd]' ] && _n=$((_n + 1))
    done
    echo "$_n"
}

# Checks the launcher's path while LOW to HIGH (default LOW) of its children run: on the pidfd
# path it holds a pidfd per running child, on the pid path none. The path is the mode's, or
# PATH's when given (a scenario whose own filter refuses a pidfd call).
check_path() { # LOW [HIGH [PATH]]
    _comm=
    { read -r _comm <"/proc/$pid/comm"; } 2>/dev/null
    [ "$_comm" = ovra-launcher ] || fail "process $pid is '$_comm', not the launcher"
    _got=$(pidfds_held)
    if [ "${3:-$path}" = pid ]; then
        [ "$_got" = 0 ] || fail "the launcher holds $_got pidfds on the pid path: $(tail_of log)"
    else
        [ "$_got" -ge "$1" ] && [ "$_got" -le "${2:-$1}" ] ||
            fail "the launcher holds $_got pidfds with $1${2:+ to $2} children running: $(tail_of log)"
    fi
}

CLIENT0='{"listen": {"ip": "127.0.0.1", "port": 1080}, "connect": {"ip": "127.0.0.1", "port": 443}'

# --- scenarios ---

# A server and a client that ends after 1 s: both start, the client is restarted 15 s after it
# ended, and SIGTERM ends the run in order. NAME supervise runs on the mode's path; another NAME
# runs under the WRAPPER given, a filter that refuses one pidfd call, on the pid path whatever
# the mode: the pidfd calls are the launcher's only when all of them work.
supervise() { # NAME [WRAPPER...]
    name=$1
    shift
    on=$path
    [ "$name" = supervise ] || on=pid
    setup "$name" <<EOF
{"servers": [{}], "clients": [$CLIENT0, "config": {"exitAfterMs": 1000}}]}
EOF
    start "$@"
    wait_line log 'started server\[0\] \(pid [0-9]+\)' 10 || fail "no 'started server[0]': $(tail_of log)"
    wait_line log 'started client\[0\] \(pid [0-9]+\)' 10 || fail "no 'started client[0]': $(tail_of log)"
    check_path 1 2 "$on"
    wait_line log 'client\[0\] exited, restarting in 15s' 10 ||
        fail "no 'client[0] exited, restarting in 15s': $(tail_of log)"
    wait_line log 'started client\[0\] \(pid [0-9]+\)' 25 2 ||
        fail "client[0] not started again: $(tail_of log)"
    check_path 1 2 "$on"
    a=$(stamp_of log 'client\[0\] exited, restarting in 15s')
    b=$(stamp_of log 'started client\[0\] \(pid [0-9]+\)' 2)
    d=$(since "$a" "$b")
    [ "$d" -ge 14 ] && [ "$d" -le 18 ] || fail "client[0] restarted ${d}s after it ended"
    wait_out out '^ovra-server: running' 1 5 || fail "the server is not running"
    wait_out out '^ovra-client: running' 2 5 || fail "the restarted client is not running"
    stop_and_check
    ends_stopped
    pass "restarted after ${d}s, exit 0, nothing left, $on path"
}

# Fails the scenario, with the launcher's status, if the launcher has ended [WHEN].
launcher_alive() {
    kill -0 "$pid" 2>/dev/null || { wait "$pid"; fail "the launcher died with status $?${1:-}: $(tail_of log)"; }
}

# A filter that kills whoever calls getppid, which a child makes between its clone and its exec
# (to check its parent-death signal) and the launcher does not: every start fails, the launcher
# lives on, retries 15 s later, and ends in order on SIGTERM.
sigsys_prexec() {
    name=sigsys_prexec
    setup "$name" <<EOF
{"servers": [{}], "clients": [$CLIENT0, "config": {}}]}
EOF
    start seccomp-wrap getppid kill --
    for n in 'server\[0\]' 'client\[0\]'; do
        re="(failed to start $n: .*|$n exited with error: signal: bad system call.*)"
        wait_line log "$re" 10 || {
            launcher_alive
            fail "no failed start of $n: $(tail_of log)"
        }
        wait_line log "$re" 25 2 || {
            launcher_alive " before the retry"
            fail "$n not retried: $(tail_of log)"
        }
        d=$(since "$(stamp_of log "$re")" "$(stamp_of log "$re" 2)")
        [ "$d" -ge 14 ] && [ "$d" -le 18 ] || fail "$n retried ${d}s after its failed start"
    done
    launcher_alive
    stop_and_check
    pass "both starts failed and were retried after ${d}s, exit 0"
}

# close_range failing as ACTION (enosys: a kernel before 5.9; eperm: a profile that refuses it):
# every instance still starts and runs, and SIGTERM ends the run in order.
close_range_fails() { # ACTION
    name=close_range_$1
    setup "$name" <<EOF
{"servers": [{}, {}], "clients": [$CLIENT0, "config": {}}, $CLIENT0, "config": {}}]}
EOF
    start seccomp-wrap close_range "$1" --
    for n in 'server[0]' 'server[1]' 'client[0]' 'client[1]'; do
        re=$(echo "$n" | sed 's/[][]/\\&/g')
        wait_line log "(started $re \(pid [0-9]+\)|failed to start $re: .*)" 10 ||
            fail "$n did not start: $(tail_of log)"
        [ "$(count_lines log "failed to start $re: .*")" = 0 ] ||
            fail "$(msgs log | grep -m 1 "failed to start $re")"
    done
    wait_out out '^ovra-(server|client): running' 4 10 ||
        fail "$(grep -c running out) of 4 stand-ins running: $(tail_of log)"
    check_path 4
    ! grep -q 'failed to start\|exited' log || fail "$(grep -m1 'failed to start\|exited' log | cut -d' ' -f3-)"
    stop_and_check
    ends_stopped
    pass "4 of 4 started and ran, exit 0"
}

# SIGKILL to the launcher with two instances running: their parent-death signal ends them.
killed_launcher() {
    name=killed_launcher
    setup "$name" <<EOF
{"servers": [{}], "clients": [$CLIENT0, "config": {}}]}
EOF
    start
    wait_out out '^ovra-(server|client): running' 2 10 || fail "the instances did not start: $(tail_of log)"
    check_path 2
    kill -KILL "$pid"
    wait "$pid"
    sleep 1
    n=$(left_in "$dir")
    [ "$n" = 0 ] || fail "$n processes left 1 s after the launcher was killed"
    pass "nothing left 1 s after SIGKILL"
}

# A server that ignores SIGTERM: "force killing remaining processes" 10 s after the stops, exit
# status 0, nothing left.
sweep_10s() {
    name=sweep_10s
    setup "$name" <<EOF
{"servers": [{"ignoreTerm": true}], "clients": [$CLIENT0, "config": {}}]}
EOF
    start
    wait_out out '^ovra-(server|client): running' 2 10 || fail "the instances did not start: $(tail_of log)"
    check_path 2
    kill -TERM "$pid"
    wait_line log 'force killing remaining processes' 20 || fail "no force kill: $(tail_of log)"
    a=$(stamp_of log 'stopping client\[0\] \(pid [0-9]+\)')
    b=$(stamp_of log 'force killing remaining processes')
    [ -n "$a" ] || fail "no 'stopping client[0]'"
    d=$(since "$a" "$b")
    [ "$d" -ge 9 ] && [ "$d" -le 12 ] || fail "force kill ${d}s after the stops"
    stop_and_check 10
    pass "force kill ${d}s after the stops, exit 0, nothing left"
}

# Three servers and five clients, every server's exec held up for 2 s by the wrapper: no client
# may come to its exec before every server is past its own. The wrapper's helper sees each exec
# in order and logs "released" when a held one goes on, so a client exec logged before the third
# release was a client cloned while a server was still before its exec. Two rounds.
servers_first() {
    name=servers_first
    servers='{}, {}, {}'
    clients=
    for _ in 0 1 2 3 4; do
        clients="$clients${clients:+, }$CLIENT0, \"config\": {}}"
    done
    for round in 1 2; do
        setup $name/$round <<EOF
{"servers": [$servers], "clients": [$clients]}
EOF
        start seccomp-wrap execve hold=2000:/usr/bin/ovra-server --log exec.log --
        wait_out out '^ovra-(server|client): running' 8 30 ||
            fail "round $round: $(grep -c running out) of 8 running: $(tail_of log)"
        check_path 8
        stop_and_check
        verdict=$(awk '
            / \/usr\/bin\/ovra-server$/ && $1 == "exec" { execs++ }
            / \/usr\/bin\/ovra-server$/ && $1 == "released" { released++ }
            / \/usr\/bin\/ovra-client$/ && $1 == "exec" && !seen { seen = 1; at = released + 0 }
            END {
                if (execs < 3 || !seen) print "incomplete exec log";
                else if (at < 3) print "a client came to its exec with " at " of 3 servers past theirs";
                else print "ok"
            }' exec.log)
        [ "$verdict" = ok ] || fail "round $round: $verdict"
    done
    pass "2 rounds: every client after the 3 servers' held execs"
}

# Below the floor, Linux 3.10: CALL, one the run itself makes (epoll_create1, timerfd_create,
# signalfd4, eventfd2), fails with ENOSYS, or with ACTION kill a filter kills whoever makes it.
# The launcher exits 1 at once with one line naming the call and the floor (for a kill, the
# filter), and starts nothing. On either path: the pidfd calls are not what it needs.
floor() { # CALL [ACTION]
    action=${2:-enosys}
    name=floor_$1${2:+_$2}
    setup "$name" <<EOF
{"servers": [{}], "clients": [$CLIENT0, "config": {}}]}
EOF
    start seccomp-wrap "$1" "$action" --
    wait_exit "$pid" 8 || fail "still running 8 s later: $(tail_of log)"
    [ "$status" = 1 ] || fail "exit status $status: $(tail_of log)"
    lines=$(wc -l <log)
    [ "$lines" = 1 ] || fail "$lines lines on stderr: $(tail_of log 3)"
    line=$(msgs log)
    if [ "$action" = kill ]; then
        want="error: check kernel: $1: killed by a seccomp filter (SIGSYS); the launcher needs this call allowed"
    else
        want="error: check kernel: $1: Function not implemented (the launcher needs Linux 3.10 or later, with this call allowed)"
    fi
    [ "$line" = "$want" ] || fail "not the line of $1 $action: $line"
    [ ! -s out ] && ! grep -q started log && [ "$(left_in "$dir")" = 0 ] || fail "something was started"
    pass "exit 1: $line"
}

# The start-up window: the launcher, on a one-server configuration, run one instruction at a
# time from its first one until it has blocked SIGINT and SIGTERM, then sent SIGTERM. Its entry
# point blocks them with its first few instructions (7 on x86-64, 8 on arm64), so more than 16
# is a launcher whose stop signals are open to their default action for that long (the C
# library's start-up alone runs some 38,000); the end must be the orderly one all the same. A
# step takes about 3 ms under emulation, so the count stops at 1,000.
startup_window() {
    name=startup_window
    bound=16
    setup "$name" <<EOF
{"servers": [{}], "clients": []}
EOF
    report=$($wrap startup-steps 1000 -- /usr/bin/ovra-launcher config.json) ||
        fail "$(echo "$report" | tr '\n' '|')"
    n=$(echo "$report" | sed -n 's/^blocked after \([0-9]*\) instructions$/\1/p')
    [ -n "$n" ] || fail "$(echo "$report" | tr '\n' '|')"
    [ "$n" -le "$bound" ] || fail "$n instructions before SIGINT and SIGTERM were blocked, more than $bound"
    [ "$(left_in "$dir")" = 0 ] || fail "processes left after the exit"
    pass "$n instructions, then SIGTERM: exit 0"
}

# The start path, seen from outside, of a launcher run by an unprivileged user (uid 65534), its
# three servers' execs held for 5 s: the children before their exec share its memory (kcmp,
# shared-memory) on every kernel; before 5.16 because the launcher made itself not dumpable,
# which shows as its /proc/PID files owned by root, and from 5.16 on as dumpable as any
# process, its files its user's. A server, past its exec, is dumpable again on every kernel:
# its files are its user's.
start_path() {
    name=start_path
    setup "$name" <<EOF
{"servers": [{}, {}, {}], "clients": []}
EOF
    chmod 777 "$dir"
    mkdir -p /etc
    grep -q '^nobody:' /etc/passwd 2>/dev/null || echo 'nobody:x:65534:65534::/:/bin/sh' >>/etc/passwd
    grep -q '^nogroup:' /etc/group 2>/dev/null || echo 'nogroup:x:65534:' >>/etc/group
    # The wrapper's helper, which reads each exec's path out of the child's memory, stays root's:
    # a helper of the launcher's user could not read it in a launcher that is not dumpable.
    $wrap seccomp-wrap execve hold=5000:/usr/bin/ovra-server --log exec.log -- \
        su -s /bin/sh -c 'exec /usr/bin/ovra-launcher config.json' nobody </dev/null >out 2>log &
    pid=$!
    # The watch takes the launcher's name from its process: once it is past its wrappers' execs.
    t=50
    while [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != ovra-launcher ] && [ "$t" -gt 0 ]; do
        nap 0.1
        t=$((t - 1))
    done
    seen=$(shared-memory "$pid" "$dir" 8 all 2>&1) || fail "$seen: $(tail_of log)"
    shared=$(echo "$seen" | sed -n 's/.*memory: \([0-9]*\) shared, \([0-9]*\) own.*/\1 \2/p')
    set -- $shared
    [ -n "$shared" ] && [ "$1" -gt "$2" ] || fail "not the shared-memory path: $seen: $(tail_of log)"
    case $(uname -r) in
    [1-4].* | 5.[0-9].* | 5.1[0-5].*) owner=0 ;;
    *) owner=65534 ;;
    esac
    got=$(stat -c %u "/proc/$pid/status")
    [ "$got" = "$owner" ] || fail "the launcher's /proc/PID/status is uid $got's, not $owner's"
    wait_line log 'started server\[2\] \(pid [0-9]+\)' 20 || fail "not all started: $(tail_of log)"
    check_path 3
    server=$(msgs log | sed -n 's/^started server\[0\] (pid \([0-9]*\))$/\1/p' | head -n 1)
    got=$(stat -c %u "/proc/$server/status" 2>&1)
    [ "$got" = 65534 ] || fail "server[0]'s /proc/PID/status (pid '$server') is uid $got's, not 65534's"
    stop_and_check
    pass "$seen; the launcher's /proc/PID/status uid $owner's, a server's 65534's"
}

# The configuration reader's unit tests (GoogleTest programs, static), when the initramfs has
# them: every program passes every test, on this machine's kernel and architecture. All but the
# 20 MiB file's linear growth, which takes 17 s here: it asks nothing of the kernel, and runs
# wherever its build's own tests run.
config_tests() {
    name=config_tests
    setup "$name" </dev/null
    programs=0
    tests=0
    for t in /usr/lib/ovra-tests/*; do
        programs=$((programs + 1))
        o=${t##*/}.out
        "$t" --gtest_brief=1 --gtest_filter=-Hostile.LargeFileOfManyEntriesGrowsLinearly \
            >"$o" 2>&1 </dev/null ||
            fail "${t##*/} exited with $?: $(grep -o '^\[  FAILED  \] [^ ]*' "$o" | head -n 3 | tr '\n' '|')"
        n=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\.$/\1/p' "$o")
        [ -n "$n" ] || fail "${t##*/}: no PASSED line: $(tail -n 2 "$o" | tr '\n' '|')"
        tests=$((tests + n))
    done
    pass "$tests tests of $programs programs passed"
}

# --- the run ---

# The modes the kernel's command line names (ovra_modes=MODE,MODE...; the plain one if none),
# each of them running every scenario, all of them side by side. The pidfd-refused modes stand in
# for kernels older than any the archive serves: the launcher under a filter that refuses every
# pidfd call and close_range, which kernels before 5.1 lack all of, with ENOSYS (4.19, 4.15,
# 3.10), EPERM (a container profile) or SIGSYS (a service manager's filter); it takes the pid
# path there, and holds no pidfd.
modes=$(tr ' ' '\n' </proc/cmdline | sed -n 's/^ovra_modes=//p' | tr ',' ' ')
[ -n "$modes" ] || modes=plain

# Sets the mode's wrapper, the outermost around the launcher, and the path it takes.
set_mode() { # MODE
    mode=$1
    case $mode in
    plain)
        wrap=
        path=pidfd
        ;;
    enosys | eperm | kill)
        wrap="seccomp-wrap pidfds,close_range $mode --"
        path=pid
        ;;
    *)
        wrap="no-such-mode-$mode"
        path=none
        ;;
    esac
}

results=/run/results
# Runs scenario CMD [ARG...] of the mode in the background, its result line into a file of its
# own.
bg() { # FILE CMD [ARG...]
    _f=$results/$mode/$1
    shift
    ("$@" >"$_f" 2>"$_f.trace") &
}
# Runs it in the foreground, in a subshell of its own (a failure ends its shell).
one() { # FILE CMD [ARG...]
    _f=$results/$mode/$1
    shift
    ("$@") >"$_f" 2>"$_f.trace"
}

# Every scenario of MODE.
run_mode() { # MODE
    set_mode "$1"
    mkdir -p "$results/$mode"
    bg 1 supervise supervise
    bg 2 sigsys_prexec
    bg 6 sweep_10s
    bg 8a supervise pid_path_pidfd_open seccomp-wrap pidfd_open enosys --
    bg 8b supervise pid_path_pidfd_send_signal seccomp-wrap pidfd_send_signal enosys --
    bg 8c supervise pid_path_pidfd_open_kill seccomp-wrap pidfd_open kill --
    bg 11 start_path
    # The short ones one after another.
    (
        one 3a close_range_fails enosys
        one 3b close_range_fails eperm
        one 5 killed_launcher
        one 7 servers_first
        for call in epoll_create1 timerfd_create signalfd4 eventfd2; do
            one "12-$call" floor "$call"
            one "12-$call-kill" floor "$call" kill
        done
        one 9 startup_window
    ) &
    # Beside the others, which mostly wait: on their own after them, they would add half a
    # minute.
    [ ! -d /usr/lib/ovra-tests ] || [ "$mode" != plain ] || bg 10 config_tests
}

names="1:supervise 2:sigsys_prexec 3a:close_range_enosys 3b:close_range_eperm 5:killed_launcher
6:sweep_10s 7:servers_first 8a:pid_path_pidfd_open 8b:pid_path_pidfd_send_signal
8c:pid_path_pidfd_open_kill 9:startup_window 11:start_path"
for call in epoll_create1 timerfd_create signalfd4 eventfd2; do
    names="$names 12-$call:floor_$call 12-$call-kill:floor_${call}_kill"
done
pending=
for m in $modes; do
    run_mode "$m"
    for e in $names; do
        pending="$pending $m:$e"
    done
    [ ! -d /usr/lib/ovra-tests ] || [ "$m" != plain ] || pending="$pending $m:10:config_tests"
done

# Every result as it comes, for at most 110 s. A result file stays empty until its line: the
# shell's test spares a process per pending scenario ten times a second.
t=1100
while [ -n "$pending" ] && [ "$t" -gt 0 ]; do
    rest=
    for e in $pending; do
        f=${e#*:}
        f=$results/${e%%:*}/${f%%:*}
        if [ -s "$f" ] && grep -q '^RESULT ' "$f"; then
            cat "$f"
        else
            rest="$rest $e"
        fi
    done
    pending=$rest
    nap 0.1
    t=$((t - 1))
done
for e in $pending; do
    echo "RESULT $(label "${e%%:*}" "${e##*:}") FAIL no result within 110 s"
done
echo "DONE"
poweroff -f
