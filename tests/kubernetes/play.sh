#!/usr/bin/env bash
# Runs contrib/kubernetes/configmap.yaml and deployment.yaml under a real Kubernetes YAML
# runtime, `podman kube play`, with the image built from contrib/container/Containerfile around
# the static launcher and stand-in companions of a `container` preset build:
#
#   cmake --workflow --preset container && tests/kubernetes/play.sh [build/container]
#
# Checks that the pod runs, that every instance of the ConfigMap's configuration starts and gets
# its own entry as its instance file, that the launcher is the container's process 1 and runs as
# the manifest's user and group with the root file system read-only, that the instance files are
# written under the manifest's writable volume at the working directory, and that
# `podman pod stop -t <terminationGracePeriodSeconds>` gives the orderly shutdown with
# "all processes stopped" and exit code 0. The manifests are played as they are; what the test
# reads from them (names, user, grace period) it takes from the files.
#
# No network: the image is built from local files, the pause image is podman's own (built from
# catatonit), and the pod gets `--network none`. Podman 4.3's `kube play` takes no runtime or
# ulimit flag, so a containers.conf of the test's own gives runc and limits within the machine's
# hard ones. The test removes its pod, its volumes and its images on every way out, and refuses
# to start where a pod, volume or image of the same name is already there. DaemonSets are not
# played by podman; tests/kubernetes/validate.sh checks daemonset.yaml offline.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/support/orderly_stop.sh

build=${1:-build/container}
configmap=contrib/kubernetes/configmap.yaml
deployment=contrib/kubernetes/deployment.yaml
started_at=$SECONDS

fail() {
    echo "kube play test: FAILED: $*" >&2
    exit 1
}
note() { echo "kube play test: $*"; }

if ! command -v podman >/dev/null; then
    note "skipped, podman is not installed"
    exit 0
fi
for binary in src/ovra-launcher standins/ovra-server standins/ovra-client; do
    [ -x "$build/$binary" ] || fail "$build/$binary is missing: build the container preset first"
    file -b "$build/$binary" | grep -q 'statically linked' || fail "$build/$binary is not static"
done

# What the manifests say, read from them. Each key occurs once in deployment.yaml.
field() {  # field KEY FILE: the value of the first "KEY: value" line
    sed -nE "s/^ *$1: *\"?([^\"#]*[^\" #])\"? *(#.*)?$/\\1/p" "$2" | head -n1
}
deployment_name=$(awk '/^metadata:/ { m = 1; next } m && /^  name:/ { print $2; exit }' "$deployment")
container=$(awk '/^ *containers:/ { c = 1; next } c && /- name:/ { print $3; exit }' "$deployment")
image=$(field image "$deployment")
grace=$(field terminationGracePeriodSeconds "$deployment")
user=$(field runAsUser "$deployment")
group=$(field runAsGroup "$deployment")
workdir=$(field workingDir "$deployment")
configmap_name=$(awk '/^metadata:/ { m = 1; next } m && /^  name:/ { print $2; exit }' "$configmap")
# The emptyDir volume's name: the "- name:" entry of the volumes list that holds emptyDir.
state_volume=$(awk '/^ *volumes:/ { v = 1; next }
    v && /- name:/ { n = $3 } v && /emptyDir:/ { print n; exit }' "$deployment")
for v in deployment_name container image grace user group workdir configmap_name state_volume; do
    [ -n "${!v}" ] || fail "could not read $v from the manifests"
done
case $image in */*) fail "image $image names a registry; the test builds it locally" ;; esac
pod=$deployment_name-pod-0
ctr=$pod-$container
image=localhost/$image

# The ConfigMap's config.json: the block under "config.json: |", its indentation taken off.
fleet=$(awk '/^ *config\.json: *\|/ { ind = -1; on = 1; next }
    on { if ($0 ~ /^ *$/) { print ""; next }
         match($0, /^ */); if (ind < 0) ind = RLENGTH; if (RLENGTH < ind) exit
         print substr($0, ind + 1) }' "$configmap")
names=$(python3 -c '
import json, sys
c = json.loads(sys.argv[1]) or {}
for kind in ("servers", "clients"):
    for i, _ in enumerate(c.get(kind) or []):
        print(f"{kind[:-1]}[{i}]")' "$fleet") || fail "the ConfigMap's config.json is not JSON"
[ -n "$names" ] || fail "the ConfigMap's configuration has no instance to check"

# Nothing of the same name may be there already: the test would take it over, then remove it.
podman pod exists "$pod" && fail "a pod $pod exists already; not touching it"
podman container exists "$ctr" && fail "a container $ctr exists already; not touching it"
for v in "$configmap_name" "$state_volume"; do
    podman volume exists "$v" && fail "a volume $v exists already; not touching it"
done
podman image exists "$image" && fail "an image $image exists already; not touching it"
pause_before=$(podman images --format '{{.Repository}}:{{.Tag}}' | grep '/podman-pause:' || true)

work=$(mktemp -d)
played=no
cleanup() {
    if [ "$played" = yes ]; then
        podman kube down "$deployment" >/dev/null 2>&1 || true
        podman pod rm -f "$pod" >/dev/null 2>&1 || true
    fi
    podman volume rm -f "$configmap_name" "$state_volume" >/dev/null 2>&1 || true
    podman rmi -f "$image" >/dev/null 2>&1 || true
    # The pause image podman built for this pod, unless it was there before or is in use.
    local p
    for p in $(podman images --format '{{.Repository}}:{{.Tag}}' | grep '/podman-pause:' || true); do
        grep -qxF "$p" <<<"$pause_before" || podman rmi "$p" >/dev/null 2>&1 || true
    done
    unset CONTAINERS_CONF
    rm -rf "$work"
}
trap cleanup EXIT

hard_nofile=$(ulimit -Hn)
cat >"$work/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=$hard_nofile:$hard_nofile", "nproc=32768:32768"]
[engine]
runtime = "runc"
EOF
export CONTAINERS_CONF=$work/containers.conf

# The image's own configuration launches nothing: every instance that starts comes from the
# ConfigMap mounted over it.
context=$work/context
mkdir -p "$context/state"
cp "$build/src/ovra-launcher" "$build/standins/ovra-server" "$build/standins/ovra-client" "$context/"
echo null >"$context/config.json"
podman build --runtime runc --network=none -q -f contrib/container/Containerfile \
    -t "$image" "$context" >/dev/null || fail "podman build of contrib/container/Containerfile"

played=yes
podman kube play --network none --configmap "$configmap" "$deployment" >"$work/play.log" 2>&1 ||
    fail "podman kube play:"$'\n'"$(cat "$work/play.log")"

# Read whole before any grep -q, which would otherwise end the pipe early (pipefail).
logs() { podman logs "$ctr" 2>&1; }
messages() { logs | sed -nE 's/^[0-9]{4}\/[0-9]{2}\/[0-9]{2} [0-9:]{8} //p'; }
# Waits up to 20 s for a launcher line that matches $1 in full.
wait_for_line() {
    local t
    for ((t = 0; t < 200; t++)); do
        grep -Eqx -- "$1" <<<"$(messages)" && return 0
        sleep 0.1
    done
    return 1
}

state=$(podman pod inspect -f '{{.State}}' "$pod") || fail "no pod $pod after podman kube play"
[ "$state" = Running ] || fail "pod $pod is $state, not Running; podman logs:"$'\n'"$(logs)"
note "pod $pod: Running"

for n in $names; do
    wait_for_line "started $(escape "$n") \(pid [0-9]+\)" ||
        fail "$n did not start; podman logs:"$'\n'"$(logs)"
done
# Each instance is running on its own file: the stand-ins print the file they were given.
guids=$(messages | sed -nE 's/^(server|client)\[[0-9]+\] config -> tmp\/([0-9a-f-]{36})\.json$/\2/p')
for g in $guids; do
    for ((t = 0; t < 100; t++)); do
        grep -q "^ovra-\(server\|client\): running with tmp/$g\.json$" <<<"$(logs)" && break
        sleep 0.1
    done
done
for g in $guids; do
    grep -q "^ovra-\(server\|client\): running with tmp/$g\.json$" <<<"$(logs)" ||
        fail "no instance runs on tmp/$g.json; podman logs:"$'\n'"$(logs)"
done
note "every instance of the ConfigMap started: $(echo $names)"

pid=$(podman inspect -f '{{.State.Pid}}' "$ctr")
[ "${pid:-0}" -gt 0 ] || fail "no pid for container $ctr"
status=$(cat "/proc/$pid/status")
grep -q '^NSpid:.*[[:space:]]1$' <<<"$status" || fail "the launcher is not the container's process 1"
grep -q "^Uid:"$'\t'"$user"$'\t'"$user"$'\t'"$user"$'\t'"$user\$" <<<"$status" ||
    fail "the launcher does not run as user $user: $(grep '^Uid:' <<<"$status")"
grep -q "^Gid:"$'\t'"$group"$'\t'"$group"$'\t'"$group"$'\t'"$group\$" <<<"$status" ||
    fail "the launcher does not run as group $group: $(grep '^Gid:' <<<"$status")"
for c in $(cat /proc/"$pid"/task/*/children); do
    [ "$(awk '$1 == "Uid:" { print $2 }' "/proc/$c/status")" = "$user" ] ||
        fail "instance (host pid $c) does not run as user $user"
done
note "launcher is process 1, runs as $user:$group, and so do its instances"

# The last mount on a path is the one the launcher sees there.
mount_options() { awk -v p="$1" '$5 == p { o = $6 } END { print o }' "/proc/$pid/mountinfo"; }
root_options=$(mount_options /)
[ "${root_options%%,*}" = ro ] || fail "the root file system is mounted $root_options, not read-only"
work_options=$(mount_options "$workdir")
[ "${work_options%%,*}" = rw ] || fail "$workdir is mounted ${work_options:-nowhere}, not read-write"
mounts=$(podman inspect -f '{{range .Mounts}}{{.Name}} {{.Destination}} {{.RW}} {{.Source}}{{"\n"}}{{end}}' "$ctr")
source=$(awk -v n="$state_volume" -v d="$workdir" '$1 == n && $2 == d && $3 == "true" { print $4 }' <<<"$mounts")
[ -n "$source" ] || fail "volume $state_volume is not mounted read-write at $workdir:"$'\n'"$mounts"
note "root file system read-only; $workdir read-write on volume $state_volume"

# The instance files: in the volume's tmp/, one per instance, the launcher user's, each holding
# its own entry of the ConfigMap's configuration.
python3 - "$fleet" "$source/tmp" "$user" "$(messages)" <<'PY' || fail "instance files in volume $state_volume"
import json, os, re, sys
fleet, tmp, user, log = json.loads(sys.argv[1]) or {}, sys.argv[2], int(sys.argv[3]), sys.argv[4]
written = dict(re.findall(r"^((?:server|client)\[\d+\]) config -> tmp/([0-9a-f-]{36}\.json)$", log, re.M))
expected = {f"server[{i}]": s for i, s in enumerate(fleet.get("servers") or [])}
expected.update({f"client[{i}]": (c or {}).get("config", "") for i, c in enumerate(fleet.get("clients") or [])})
problems = []
if set(written) != set(expected):
    problems.append(f"files logged for {sorted(written)}, expected {sorted(expected)}")
on_disk = sorted(os.listdir(tmp))
if on_disk != sorted(written.values()):
    problems.append(f"tmp/ holds {on_disk}, the log names {sorted(written.values())}")
for name, file in written.items():
    path = os.path.join(tmp, file)
    if not os.path.exists(path):
        continue
    if os.stat(path).st_uid != user:
        problems.append(f"{file} is not owned by {user}")
    text = open(path).read()
    want = expected.get(name)
    if (json.loads(text) if text else "") != want:
        problems.append(f"{name}'s {file} holds {text!r}, not its entry {json.dumps(want)}")
for p in problems:
    print(f"  {p}", file=sys.stderr)
sys.exit(1 if problems else 0)
PY
note "instance files: $(wc -l <<<"$guids") in $state_volume's tmp/, each holding its own entry"

stop_status=0
podman pod stop -t "$grace" "$pod" >/dev/null || stop_status=$?
[ "$stop_status" = 0 ] || fail "podman pod stop -t $grace failed with $stop_status"
code=$(podman inspect -f '{{.State.ExitCode}}' "$ctr")
[ "$code" = 0 ] || fail "exit code $code after podman pod stop; podman logs:"$'\n'"$(logs)"
out=$(messages)
# shellcheck disable=SC2086  # $names: one instance name a word
problem=$(orderly_stop_problem "$out" $names)
[ -z "$problem" ] || fail "$problem; podman logs:"$'\n'"$(logs)"
note "podman pod stop -t $grace: exit code 0, all processes stopped; podman logs $ctr:"
logs | sed 's/^/  /'

cleanup
trap - EXIT
left=$( {
    podman pod exists "$pod" && echo "pod $pod"
    podman container exists "$ctr" && echo "container $ctr"
    for v in "$configmap_name" "$state_volume"; do podman volume exists "$v" && echo "volume $v"; done
    podman image exists "$image" && echo "image $image"
} || true)
[ -z "$left" ] || fail "left behind: $(echo $left)"
note "passed in $((SECONDS - started_at)) s; pod, volumes and images removed"
