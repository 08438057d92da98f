# The package's life cycle under a booted systemd, as the maintainer scripts of contrib/debian
# drive it: install, enable, start, upgrade over itself, remove, purge, with nothing left behind.
# Sourced by tests/systemd/run.sh, which boots the container and provides in_box, check, fail,
# unit_prop, cursor, wait_lines and $name; the stand-in companions must be in /usr/bin. Then:
#
#     test_package_lifecycle DEB     # DEB: the .deb on the host, copied into the container
#
# It starts by purging whatever an earlier test left of the package, and ends with none of it
# installed. About 10 s. Every function and variable here starts with lifecycle_ or is local, so
# as not to clash with the caller's.
# shellcheck shell=bash

lifecycle_unit=ovra-launcher.service
# deb-systemd-helper's record of the unit's [Install] links, which postinst writes.
lifecycle_dsh=/var/lib/systemd/deb-systemd-helper-enabled
# The start of a launcher line: its own time stamp.
lifecycle_stamp='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '

# One server and one client that both keep running.
lifecycle_fleet='{
  "servers": [{"name": "s0"}],
  "clients": [{"listen": {"ip": "127.0.0.1", "port": 1080},
               "connect": {"ip": "127.0.0.1", "port": 7000}, "config": {"name": "c0"}}]
}'

# Runs dpkg in the container with the arguments given and records whether it succeeded without a
# word on its standard error (a maintainer script's failure, a command it lacks). One warning is
# dpkg's own and no script's: a directory of the package kept at the purge because, through the
# merged /usr, it is one that other packages own under the other name (the package's
# /lib/systemd/system on a system whose units are all in /usr/lib/systemd/system). It is shown as
# a note.
lifecycle_dpkg() {
    local what=$1 err status=0 line rest=
    shift
    err=$(in_box dpkg "$@" 2>&1 >/dev/null) || status=$?
    while IFS= read -r line; do
        if [[ $line =~ ^dpkg:\ warning:\ while\ removing\ ovra-launcher,\ directory\ \'(.+)\'\ not\ empty\ so\ not\ removed$ ]] &&
            lifecycle_aliased "${BASH_REMATCH[1]}"; then
            echo "note: $what: dpkg kept ${BASH_REMATCH[1]}, which other packages own as $(
                lifecycle_alias "${BASH_REMATCH[1]}")"
        elif [ -n "$line" ]; then
            rest+="${rest:+; }$line"
        fi
    done <<<"$err"
    check "$what: dpkg $* succeeds, nothing on standard error${rest:+: $rest}" \
        test "$status/$rest" = 0/
}

# The other name of directory $1 on a merged /usr: /usr/lib/X for /lib/X, and the other way.
lifecycle_alias() {
    case $1 in /usr/*) echo "${1#/usr}" ;; *) echo "/usr$1" ;; esac
}

# Whether directory $1 and its other name are one directory in the container, which some other
# package owns by the other name.
lifecycle_aliased() {
    in_box sh -c '[ "$(readlink -f "$1")" = "$(readlink -f "$2")" ] && dpkg-query -S "$2" >/dev/null 2>&1' \
        sh "$1" "$(lifecycle_alias "$1")"
}

# The launcher's, servers' and clients' processes in the container, as "pid name start-time"
# (the start time tells a process from a later one with its pid), zombies left out.
lifecycle_processes() {
    in_box sh -c 'for d in /proc/[0-9]*; do
        stat=$(cat "$d/stat" 2>/dev/null) || continue
        case $stat in *"(ovra-launcher) "[!Z]* | *"(ovra-server) "[!Z]* | *"(ovra-client) "[!Z]*)
            set -- ${stat##*) }; shift 19; echo "${d#/proc/} $(cat "$d/comm") $1" ;;
        esac
    done' | sort -n
}

# Waits up to 5 s for systemd's own journal, after cursor $1, to say it reloaded its units.
lifecycle_reloaded() {
    local i
    for ((i = 0; i < 20; i++)); do
        # grep -c reads to the end: with -q, journalctl could die of SIGPIPE and fail the pipe.
        # No _PID=1 match: with one, journalctl 252 finds nothing after a cursor at another
        # process's entry.
        if [ "$(in_box journalctl --no-pager -o short --after-cursor="$1" |
            grep -c ' systemd\[1\]: Reloading')" -gt 0 ]; then
            return 0
        fi
        sleep 0.25
    done
    return 1
}

# Links named after the unit under /etc/systemd/system: enable links in *.wants, a mask, and
# deb-systemd-helper's record of them.
lifecycle_links() {
    in_box find /etc/systemd/system "$lifecycle_dsh" -name "$lifecycle_unit*" 2>/dev/null | sort || true
}

# Whatever of the package is in the container: dpkg's record, its files (the list taken at
# install, $1), links to the unit and deb-systemd-helper's record, the unit's state directory,
# its processes.
lifecycle_leftovers() {
    in_box sh -c 'dpkg-query -W -f="\${Status}\n" ovra-launcher 2>/dev/null
        ls /var/lib/dpkg/info/ovra-launcher.* 2>/dev/null
        for f in $1 /var/lib/ovra-launcher /var/lib/private/ovra-launcher; do
            if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi
        done' sh "$1" || true
    lifecycle_links
    lifecycle_processes
}

test_package_lifecycle() {
    local deb=$1 started=$SECONDS mark files pids main out state
    if [ ! -f "$deb" ]; then
        fail "package life cycle: no package $deb"
        return 0
    fi

    # From nothing: the package purged, and what earlier tests wrote for it (the configuration,
    # drop-ins) removed, as it is the operator's and a purge leaves it.
    in_box sh -c 'if dpkg-query -W ovra-launcher >/dev/null 2>&1; then dpkg -P ovra-launcher; fi
        rm -rf /etc/ovra-launcher "/etc/systemd/system/$1.d" && systemctl daemon-reload' \
        sh "$lifecycle_unit" >/dev/null 2>&1 || fail "life cycle: the earlier install not purged"
    out=$(lifecycle_leftovers "")
    check "life cycle: nothing of the package before the install${out:+: ${out//$'\n'/ }}" test -z "$out"
    podman cp "$deb" "$name:/tmp/ovra-launcher.deb"

    # Install: the unit where systemd finds it at once, neither enabled nor started; its
    # [Install] links recorded for the purge.
    mark=$(cursor)
    lifecycle_dpkg "install" -i /tmp/ovra-launcher.deb
    files=$(in_box sh -c 'dpkg -L ovra-launcher | while read -r f; do
        if [ -f "$f" ] || { [ -L "$f" ] && [ ! -d "$f" ]; }; then echo "$f"; fi; done' |
        tr '\n' ' ')
    check "install: systemd reloaded" lifecycle_reloaded "$mark"
    check "install: systemctl cat finds the unit with no daemon-reload by hand" \
        in_box systemctl cat "$lifecycle_unit" >/dev/null
    # The file systemd loaded is the package's, by whichever name (/lib is /usr/lib on a merged
    # /usr).
    out=$(unit_prop FragmentPath)
    check "install: unit loaded from the package's ${out:-nothing}, disabled, inactive" test \
        "$(unit_prop LoadState)/$(in_box systemctl is-enabled "$lifecycle_unit" 2>&1)/$(unit_prop ActiveState)" = \
        loaded/disabled/inactive -a -n "$out" -a \
        "$(in_box sh -c 'for f in $2; do if [ "$f" -ef "$1" ]; then echo "$f"; fi; done' sh "$out" "$files")" != ""
    check "install: no link to the unit, its [Install] links recorded by deb-systemd-helper" test \
        "$(lifecycle_links | tr '\n' ' ')" = "$lifecycle_dsh/$lifecycle_unit.dsh-also " -a \
        "$(in_box cat "$lifecycle_dsh/$lifecycle_unit.dsh-also")" = \
        "/etc/systemd/system/multi-user.target.wants/$lifecycle_unit"
    lifecycle_dpkg "install again, not enabled" -i /tmp/ovra-launcher.deb
    check "install again: still disabled and inactive" test \
        "$(in_box systemctl is-enabled "$lifecycle_unit" 2>&1)/$(unit_prop ActiveState)" = disabled/inactive

    # Enabled and started by the operator, with a configuration of their own.
    in_box install -d -m 0700 /etc/ovra-launcher
    printf '%s\n' "$lifecycle_fleet" |
        podman exec -i "$name" sh -c 'umask 077 && cat >/etc/ovra-launcher/config.json'
    mark=$(cursor)
    check "enable --now" in_box systemctl enable --now "$lifecycle_unit" 2>/dev/null
    check "enable --now: the fleet runs" wait_lines 10 "$mark" \
        "${lifecycle_stamp}started (server|client)\[0\] \(pid [0-9]+\)$" 2
    main=$(unit_prop MainPID)
    pids=$(lifecycle_processes)
    check "enable --now: the launcher and its 2 instances" test "$(grep -c . <<<"$pids")" = 3

    # Upgrade over itself: the unit reread, still enabled; the running fleet left as it is
    # (postinst restarts nothing), the same processes.
    mark=$(cursor)
    lifecycle_dpkg "upgrade" -i /tmp/ovra-launcher.deb
    check "upgrade: systemd reloaded" lifecycle_reloaded "$mark"
    check "upgrade: unit still enabled, active" test \
        "$(in_box systemctl is-enabled "$lifecycle_unit" 2>&1)/$(unit_prop ActiveState)" = enabled/active
    check "upgrade: the fleet keeps running, the same processes, not restarted" test \
        "$(unit_prop MainPID)/$(lifecycle_processes)" = "$main/$pids" -a -z \
        "$(in_box journalctl --no-pager -o cat -u "$lifecycle_unit" --after-cursor="$mark")"

    # Remove: the fleet stopped by the launcher itself, every process gone, the unit file gone
    # and forgotten by systemd. The enable link stays (dangling) until the purge, for a later
    # install to find the unit enabled again; dpkg keeps the package's record for the purge.
    mark=$(cursor)
    lifecycle_dpkg "remove" -r ovra-launcher
    check "remove: the launcher stopped its fleet" wait_lines 5 "$mark" \
        "${lifecycle_stamp}all processes stopped$" 1
    out=$(lifecycle_processes)
    check "remove: no launcher or instance process left${out:+: ${out//$'\n'/ }}" test -z "$out"
    check "remove: systemd reloaded" lifecycle_reloaded "$mark"
    out=$(in_box systemctl status "$lifecycle_unit" 2>&1) || state=$?
    check "remove: systemctl status knows no unit file (status ${state:-0}: ${out%%$'\n'*})" \
        test "${state:-0}/$(unit_prop LoadState)" = 4/not-found
    out=$(in_box sh -c 'for f in $1; do if [ -e "$f" ]; then echo "$f"; fi; done' sh "$files")
    check "remove: the package's files gone${out:+: ${out//$'\n'/ }}" test -z "$out"
    check "remove: the enable link, the state directory and dpkg's record kept for the purge" test \
        "$(in_box find /etc/systemd/system -path "*.wants/$lifecycle_unit" -type l)/$(
            in_box dpkg-query -W -f='${Status}' ovra-launcher)" = \
        "/etc/systemd/system/multi-user.target.wants/$lifecycle_unit/deinstall ok config-files" -a \
        "$(in_box sh -c 'ls -d /var/lib/ovra-launcher/tmp/' 2>/dev/null)" = /var/lib/ovra-launcher/tmp/

    # Purge, after the operator masked the unit: no link, no mask, no record of
    # deb-systemd-helper's, no state directory, nothing of the package; systemd reloaded, so that
    # multi-user.target no longer wants the unit.
    in_box systemctl mask "$lifecycle_unit" 2>/dev/null
    mark=$(cursor)
    lifecycle_dpkg "purge" -P ovra-launcher
    out=$(lifecycle_links)
    check "purge: no enable link, no mask, no deb-systemd-helper record${out:+: ${out//$'\n'/ }}" \
        test -z "$out"
    out=$(lifecycle_leftovers "$files")
    check "purge: nothing of the package left${out:+: ${out//$'\n'/ }}" test -z "$out"
    check "purge: systemd reloaded" lifecycle_reloaded "$mark"
    check "purge: multi-user.target wants no ovra-launcher" test -z \
        "$(in_box systemctl show -p Wants --value multi-user.target | grep -ow "$lifecycle_unit")"
    check "purge: systemd knows no unit" test "$(unit_prop LoadState)" = not-found

    in_box rm -rf /etc/ovra-launcher /tmp/ovra-launcher.deb
    echo "package life cycle: $((SECONDS - started)) s"
}
