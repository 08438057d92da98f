#!/usr/bin/env bash
# The container image for amd64 and arm64 under one name. Builds contrib/container/Containerfile,
# FROM scratch, once around the static launcher and stand-ins of a `container` preset build
# (amd64) and once around those of an `arm64` preset build, each with `podman build --platform`
# (the Containerfile has no RUN step, so nothing is emulated), puts both images in one manifest
# list, and checks from outside, without running either image, that:
# - the list holds exactly one linux/amd64 and one linux/arm64 entry;
# - each entry, taken from the list by its digest, is an image of that architecture;
# - its /usr/bin holds the launcher and both stand-ins of the matching build, byte for byte,
#   and `file` finds each a static binary for that machine (x86-64, ARM aarch64).
#
#   cmake --workflow --preset container && cmake --workflow --preset arm64 &&
#   tests/container/manifest.sh [build/container] [build/arm64]
#
# Everything is built from local files, with no network. It removes its containers, the list and
# the images again, whatever the outcome. Skipped (exit 0, with a message) when podman is not
# installed.
set -euo pipefail
cd "$(dirname "$0")/../.."

amd64_build=${1:-build/container}
arm64_build=${2:-build/arm64}
programs=(ovra-launcher ovra-server ovra-client)

fail() {
    echo "manifest test: FAILED: $*" >&2
    exit 1
}

if ! command -v podman >/dev/null; then
    echo "manifest test: skipped, podman is not installed"
    exit 0
fi

# The build directory of an architecture, and what `file` calls its machine.
build_of() { if [ "$1" = amd64 ]; then echo "$amd64_build"; else echo "$arm64_build"; fi; }
machine_of() { if [ "$1" = amd64 ]; then echo x86-64; else echo 'ARM aarch64'; fi; }
binary_of() {
    local build
    build=$(build_of "$1")
    if [ "$2" = ovra-launcher ]; then echo "$build/src/$2"; else echo "$build/standins/$2"; fi
}
# `file`'s line for a binary if it is static and for the architecture's machine, else nothing.
static_for() {
    local what
    what=$(file -b "$2")
    grep -q "$(machine_of "$1")," <<<"$what" && grep -q 'statically linked' <<<"$what" &&
        echo "$what"
}

for arch in amd64 arm64; do
    for program in "${programs[@]}"; do
        binary=$(binary_of "$arch" "$program")
        [ -x "$binary" ] || fail "$binary is missing: build the $(basename "$(build_of "$arch")") preset first"
        [ -n "$(static_for "$arch" "$binary")" ] ||
            fail "$binary is not a static $(machine_of "$arch") binary: $(file -b "$binary")"
    done
done

name=ovra-manifest-test-$$-$RANDOM
list=localhost/$name
context=$(mktemp -d)
cleanup() {
    podman rm -f "$name-amd64" "$name-arm64" >/dev/null 2>&1 || true
    podman manifest rm "$list" >/dev/null 2>&1 || true
    podman rmi -f "$list:amd64" "$list:arm64" >/dev/null 2>&1 || true
    rm -rf "$context"
}
trap cleanup EXIT

for arch in amd64 arm64; do
    dir=$context/$arch
    mkdir -p "$dir/state"
    for program in "${programs[@]}"; do
        cp "$(binary_of "$arch" "$program")" "$dir/"
    done
    echo '{"servers": [{}]}' >"$dir/config.json"
    podman build --platform "linux/$arch" --runtime runc --network=none -q \
        -f contrib/container/Containerfile -t "$list:$arch" "$dir" >/dev/null ||
        fail "podman build --platform linux/$arch of contrib/container/Containerfile"
done
podman manifest create "$list" >/dev/null || fail "podman manifest create $list"
for arch in amd64 arm64; do
    podman manifest add "$list" "containers-storage:$list:$arch" >/dev/null ||
        fail "podman manifest add $list $list:$arch"
done

manifest=$(podman manifest inspect "$list") || fail "podman manifest inspect $list"
# "os/architecture digest", one line per entry of the list.
entries=$(python3 -c 'import json, sys
for m in json.load(sys.stdin)["manifests"]:
    p = m.get("platform", {})
    print(p.get("os", "") + "/" + p.get("architecture", ""), m["digest"])' <<<"$manifest")
[ "$(cut -d' ' -f1 <<<"$entries" | sort | tr '\n' ' ')" = "linux/amd64 linux/arm64 " ] ||
    fail "the list's entries are not one linux/amd64 and one linux/arm64:"$'\n'"$manifest"

for arch in amd64 arm64; do
    digest=$(awk -v p="linux/$arch" '$1 == p { print $2 }' <<<"$entries")
    image=$list@$digest
    platform=$(podman image inspect --format '{{.Os}}/{{.Architecture}}' "$image") ||
        fail "podman image inspect $image"
    [ "$platform" = "linux/$arch" ] || fail "the list's linux/$arch entry $image is a $platform image"
    # Created, never started: a foreign architecture's image needs no emulation for this.
    podman create --name "$name-$arch" "$image" >/dev/null 2>&1 || fail "podman create $image"
    mkdir "$context/out-$arch"
    podman cp "$name-$arch:/usr/bin/." "$context/out-$arch" || fail "podman cp of $image's /usr/bin"
    for program in "${programs[@]}"; do
        got=$context/out-$arch/$program
        [ -f "$got" ] || fail "$image has no /usr/bin/$program"
        cmp -s "$got" "$(binary_of "$arch" "$program")" ||
            fail "$image's /usr/bin/$program is not $(binary_of "$arch" "$program")"
        what=$(static_for "$arch" "$got") ||
            fail "$image's /usr/bin/$program is not a static $(machine_of "$arch") binary: $(file -b "$got")"
        echo "manifest test: linux/$arch /usr/bin/$program: $what"
    done
done
echo "manifest test: passed ($list with linux/amd64 and linux/arm64, each holding its build's" \
    "static launcher and stand-ins)"
