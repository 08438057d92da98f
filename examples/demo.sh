#!/usr/bin/env bash
# Builds a demo launcher whose companion programs are the stand-ins (no /usr/bin/ovra-* needed),
# runs it on examples/demo.json in build/demo/run for 20 s, long enough to see the TCP client
# end after 2 s and be restarted 15 s later, then stops it with SIGTERM.
#   DEMO_SECONDS=5 examples/demo.sh   # a shorter look, without the restart
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${DEMO_SECONDS:-20}

cd "$root"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "== building the demo launcher and the stand-ins in build/demo"
if ! { cmake --preset demo && cmake --build --preset demo; } >"$log" 2>&1; then
    cat "$log"
    exit 1
fi

work="$root/build/demo/run"
mkdir -p "$work"
cp "$root/examples/demo.json" "$work/"
cd "$work"

echo "== running build/demo/src/ovra-launcher demo.json in $work for ${seconds}s"
"$root/build/demo/src/ovra-launcher" demo.json &
pid=$!
sleep "$seconds"
echo "== sending SIGTERM"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
echo "== exit status $status"
echo "== instance files under tmp (this run's and earlier ones):"
ls -l tmp
