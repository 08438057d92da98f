#!/usr/bin/env bash
# The launcher as a container's process 1, in a real container runtime (podman with runc).
# Builds contrib/container/Containerfile, FROM scratch, around the static launcher and the
# static stand-in companions of a `container` preset build and a fleet whose instances each
# leave a short-lived process behind at their start; runs it and checks that every instance
# starts, that no process left behind stays a zombie, that `podman stop -t 20` ends it with
# exit code 0, and that `podman logs` holds the whole orderly shutdown. Then runs it again on a
# fleet whose instances have all cleared their parent-death signal, as the kernel does for one
# that changes its credentials, kills the launcher with SIGKILL, and checks from the host that
# none of them is left: the end of the container's process 1 ends its whole PID namespace.
#
#   cmake --workflow --preset container && tests/container/run.sh [build/container]
#
# Everything is built from local files; the container gets no network, the test's own cgroup
# as its parent and limits within the machine's hard ones. It removes its container and image
# again, whatever the outcome. Skipped (exit 0, with a message) when podman is not installed.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/support/orderly_stop.sh

build=${1:-build/container}
launcher=$build/src/ovra-launcher
standins=$build/standins

fail() {
    echo "container test: FAILED: $*" >&2
    exit 1
}

if ! command -v podman >/dev/null; then
    echo "container test: skipped, podman is not installed"
    exit 0
fi
for binary in "$launcher" "$standins/ovra-server" "$standins/ovra-client"; do
    [ -x "$binary" ] || fail "$binary is missing: build the container preset first"
    file -b "$binary" | grep -q 'statically linked' || fail "$binary is not linked statically"
done

name=ovra-container-test-$$-$RANDOM
killed=$name-killed
image=localhost/$name
context=$(mktemp -d)
cleanup() {
    podman rm -f "$name" "$killed" >/dev/null 2>&1 || true
    podman rmi -f "$image" >/dev/null 2>&1 || true
    rm -rf "$context"
}
trap cleanup EXIT

# Three servers and two clients; every one leaves a process behind that ends 100 ms later.
servers=3
clients=2
cp "$launcher" "$standins/ovra-server" "$standins/ovra-client" "$context/"
mkdir "$context/state"
cat >"$context/config.json" <<'JSON'
{
  "servers": [{"orphanMs": 100}, {"orphanMs": 100}, {"orphanMs": 100}],
  "clients": [
    {"listen": {"ip": "127.0.0.1", "port": 1080, "proto": "udp"},
     "connect": {"ip": "127.0.0.1", "port": 443}, "config": {"orphanMs": 100}},
    {"listen": {"ip": "127.0.0.1", "port": 1081},
     "connect": {"ip": "127.0.0.1", "port": 443}, "config": {"orphanMs": 100}}
  ]
}
JSON
names=()
for ((i = 0; i < servers; i++)); do names+=("server[$i]"); done
for ((i = 0; i < clients; i++)); do names+=("client[$i]"); done

hard_nofile=$(ulimit -Hn)
cgroup_parent=$(awk -F: '$2=="memory"{print $3}' /proc/self/cgroup)
run_flags=(--runtime runc --network=none
    --ulimit "nofile=$hard_nofile:$hard_nofile" --ulimit nproc=32768:32768)
[ -n "$cgroup_parent" ] && run_flags+=(--cgroup-parent "$cgroup_parent")

podman build --runtime runc --network=none -q -f contrib/container/Containerfile \
    -t "$image" "$context" >/dev/null || fail "podman build of contrib/container/Containerfile"
podman run -d --name "$name" "${run_flags[@]}" "$image" >/dev/null || fail "podman run"

logs() { podman logs "${1:-$name}" 2>&1; }
# Waits up to 20 s for a log line of container $2 (the first one by default) whose message
# (after the time stamp) matches $1 in full; with $3, for that many such lines.
wait_for_line() {
    for ((t = 0; t < 200; t++)); do
        [ "$(logs "${2:-}" | sed -E 's/^[0-9]{4}\/[0-9]{2}\/[0-9]{2} [0-9:]{8} //' |
            grep -Ecx -- "$1")" -ge "${3:-1}" ] && return 0
        sleep 0.1
    done
    return 1
}

for n in "${names[@]}"; do
    wait_for_line "started $(escape "$n") \(pid [0-9]+\)" ||
        fail "$n did not start; podman logs:"$'\n'"$(logs)"
done
pid=$(podman inspect -f '{{.State.Pid}}' "$name")
[ "$pid" -gt 0 ] || fail "no pid for the container's process 1"
grep -q '^NSpid:.*[[:space:]]1$' "/proc/$pid/status" || fail "the launcher is not process 1"

# The zombies among the children of every thread of process 1, as host pids.
zombies() {
    local c
    for c in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
        [ "$(awk '{print $3}' "/proc/$c/stat" 2>/dev/null)" = Z ] && echo "$c"
    done
    return 0
}
# The processes left behind have ended by now; a zombie still there a second later was not
# reaped (one that process 1 is just reaping is not counted).
sleep 1.2
before=$(zombies | sort)
sleep 1
kept=$(comm -12 <(echo "$before") <(zombies | sort) | grep . || true)
[ -z "$kept" ] || fail "zombies left unreaped under process 1 (host pids): $(echo $kept)"

stop_status=0
podman stop -t 20 "$name" >/dev/null || stop_status=$?
[ "$stop_status" = 0 ] || fail "podman stop -t 20 failed with $stop_status"
code=$(podman inspect -f '{{.State.ExitCode}}' "$name")
[ "$code" = 0 ] || fail "exit code $code after podman stop; podman logs:"$'\n'"$(logs)"

out=$(logs)
messages=$(sed -E 's/^[0-9]{4}\/[0-9]{2}\/[0-9]{2} [0-9:]{8} //' <<<"$out")
problem=$(orderly_stop_problem "$messages" "${names[@]}")
[ -z "$problem" ] || fail "$problem; podman logs:"$'\n'"$out"

# The same image on a fleet whose instances have all dropped their parent-death signal, so that
# only the end of the PID namespace can take them with a killed launcher.
cat >"$context/killed.json" <<'JSON'
{
  "servers": [{"dropDeathSignal": true}, {"dropDeathSignal": true}],
  "clients": [
    {"listen": {"ip": "127.0.0.1", "port": 1080},
     "connect": {"ip": "127.0.0.1", "port": 443}, "config": {"dropDeathSignal": true}}
  ]
}
JSON
chmod 0644 "$context/killed.json"
killed_names=("server[0]" "server[1]" "client[0]")
podman run -d --name "$killed" "${run_flags[@]}" \
    -v "$context/killed.json:/etc/ovra/config.json:ro" "$image" >/dev/null ||
    fail "podman run of the fleet that drops its parent-death signal"
for n in "${killed_names[@]}"; do
    wait_for_line "started $(escape "$n") \(pid [0-9]+\)" "$killed" ||
        fail "$n did not start; podman logs:"$'\n'"$(logs "$killed")"
done
wait_for_line 'ovra-(server|client): parent-death signal cleared' "$killed" ${#killed_names[@]} ||
    fail "not every instance cleared its parent-death signal; podman logs:"$'\n'"$(logs "$killed")"
pid=$(podman inspect -f '{{.State.Pid}}' "$killed")
[ "$pid" -gt 0 ] || fail "no pid for the second container's process 1"

# A running process as "host-pid name start-time", the start time (clock ticks after boot)
# telling it from a process that gets its pid later.
identity() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }  # the fields after the name, the state first
    [ "${stat%% *}" != Z ] || return 0  # ended, not reaped yet
    echo "$1 $(cat "/proc/$1/comm" 2>/dev/null) $(awk '{ print $20 }' <<<"$stat")"
}
running=$(for c in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do identity "$c"; done |
    awk '$2 == "ovra-server" || $2 == "ovra-client"')
[ "$(grep -c . <<<"$running")" = ${#killed_names[@]} ] ||
    fail "expected ${#killed_names[@]} stand-ins under process 1, found:"$'\n'"$running"
# Those of $running that still run.
still_there() {
    local p rest
    while read -r p rest; do
        [ "$(identity "$p")" != "$p $rest" ] || echo "$p $rest"
    done <<<"$running"
}
[ "$(still_there)" = "$running" ] || fail "the stand-ins do not show as running:"$'\n'"$running"

podman kill -s KILL "$killed" >/dev/null || fail "podman kill -s KILL"
code=$(timeout 20 podman wait "$killed") || fail "the container did not end after SIGKILL"
[ "$code" = 137 ] || fail "exit code $code after SIGKILL, not 137"
for ((t = 0; t < 20; t++)); do
    left=$(still_there)
    [ -z "$left" ] && break
    sleep 0.1
done
[ -z "$left" ] || fail "stand-ins outlived the container's killed process 1 (host pid, name, start):
$left"
echo "container test: passed (${#names[@]} instances, process 1 in podman with runc;" \
    "${#killed_names[@]} without a parent-death signal gone with a killed process 1)"
