#!/usr/bin/env bash
# Builds the Debian root with a bootable systemd that tests/systemd/run.sh boots in podman, and
# caches it as a tarball under the build tree; a tarball already there is reused.
#
#     tests/systemd/image.sh SUITE TARBALL     # SUITE: bullseye, bookworm or trixie
#
# The root comes from Debian's packages through debootstrap, from the mirror this machine's apt
# uses: the one that lists SUITE, else the one of the machine's own release, as a Debian mirror
# serves every suite. Needs root and debootstrap; about a minute and 200 MB the first time.
set -euo pipefail

suite=${1:?usage: image.sh SUITE TARBALL}
tarball=${2:?usage: image.sh SUITE TARBALL}

# The first mirror for suite $1 in apt's sources, one-line or deb822 format.
find_mirror() {
    local suite=$1 f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk -v s="$suite" '$1 == "deb" {
            i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
            if ($(i + 1) == s) { print $i; exit } }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk -v s="$suite" -v RS= '{
            uri = ""; ok = 0
            n = split($0, line, "\n")
            for (j = 1; j <= n; j++) {
                if (line[j] ~ /^URIs:/) { split(line[j], w, " "); uri = w[2] }
                if (line[j] ~ /^Suites:/) {
                    m = split(line[j], w, " ")
                    for (k = 2; k <= m; k++) if (w[k] == s) ok = 1
                }
            }
            if (ok && uri != "") { print uri; exit } }' "$f"
    done
}

# Units that have nothing to do in a container, or would touch the host's kernel settings
# (systemd-sysctl could raise kernel.pid_max), are masked. A suite that lacks one of them gets
# a mask that nothing refers to, which does no harm.
masked_units=(systemd-sysctl.service systemd-binfmt.service proc-sys-fs-binfmt_misc.automount
    systemd-modules-load.service systemd-pstore.service systemd-random-seed.service
    systemd-firstboot.service systemd-repart.service e2scrub_reap.service e2scrub_all.timer
    getty.target console-getty.service apt-daily.timer apt-daily-upgrade.timer)

build_root() {
    local root=$1 mirror=$2 u
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus "$suite" "$root" \
        "$mirror" >"$root.log" 2>&1 || { tail -20 "$root.log" >&2; return 1; }
    chroot "$root" apt-get clean
    : >"$root/etc/machine-id"
    for u in "${masked_units[@]}"; do
        ln -sf /dev/null "$root/etc/systemd/system/$u"
    done
}

if [ -s "$tarball" ]; then
    exit 0
fi
mirror=$(find_mirror "$suite" | head -n1)
if [ -z "$mirror" ]; then
    mirror=$(. /etc/os-release && find_mirror "${VERSION_CODENAME:-}" | head -n1)
fi
if [ -z "$mirror" ]; then
    echo "image: no Debian mirror for $suite, nor for this machine's release, in apt's sources" >&2
    exit 1
fi
mkdir -p "$(dirname "$tarball")"
root=$(mktemp -d "$tarball.root.XXXXXX")
trap 'rm -rf "$root" "$root.log"' EXIT
echo "image: debootstrap $suite into $root"
build_root "$root" "$mirror"
tar -C "$root" -cf "$tarball.part" .
mv "$tarball.part" "$tarball"
echo "image: $tarball ($(du -sh "$tarball" | cut -f1))"
