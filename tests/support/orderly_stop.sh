# Shell helpers for the podman tests: what the launcher's log must show after a stop.
# Source it from the repository's root: . tests/support/orderly_stop.sh

# A text as a literal in an extended regular expression.
escape() { sed -E 's/[][().*+?^$|\\]/\\&/g' <<<"$1"; }

# Prints what keeps MESSAGES (the log's messages, stamps taken off; the companions' own lines may
# be among them) from showing an orderly stop of the instances NAME..., or nothing when they do:
# "shutting down...", a "stopping" line for each, "all processes stopped" last, and no instance
# ended or failed before it.
orderly_stop_problem() {
    local messages=$1 n
    shift
    if ! grep -qx 'shutting down...' <<<"$messages"; then
        echo "no 'shutting down...'"
        return
    fi
    for n in "$@"; do
        if ! grep -Eqx "stopping $(escape "$n") \(pid [0-9]+\)" <<<"$messages"; then
            echo "no 'stopping $n'"
            return
        fi
    done
    if [ "$(grep -v '^ovra-\(server\|client\): ' <<<"$messages" | tail -n 1)" != \
        "all processes stopped" ]; then
        echo "the log does not end with 'all processes stopped'"
    elif grep -q 'exited\|force killing\|error' <<<"$messages"; then
        echo "an instance ended or failed before the stop"
    fi
}
