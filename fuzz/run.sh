#!/usr/bin/env bash
# Builds the configuration reader's libFuzzer target with clang under ASan+UBSan and runs it
# for a bounded time. Any crash, sanitizer report, broken invariant, leak, timeout or
# out-of-memory ends the run with a non-zero status and leaves the input in the artifact
# directory.
#
#   fuzz/run.sh                 # 90 seconds
#   FUZZ_SECONDS=600 fuzz/run.sh
#   fuzz/run.sh -runs=0 CRASH   # replay one input (arguments go to libFuzzer)
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=${FUZZ_CXX:-clang++}
out=build/fuzz
mkdir -p "$out/corpus" "$out/artifacts"

"$CXX" -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -Wall -Wextra -Werror -Isrc \
    fuzz/config_fuzzer.cpp src/config/json_reader.cpp src/config/config.cpp \
    src/common/error.cpp -o "$out/config_fuzzer"

if [ $# -gt 0 ]; then
    exec "$out/config_fuzzer" "$@"
fi

# New inputs go to the build tree's corpus; fuzz/corpus holds the seeds and stays unchanged.
"$out/config_fuzzer" -max_total_time="${FUZZ_SECONDS:-90}" -timeout=10 -rss_limit_mb=2048 \
    -max_len=8192 -dict=fuzz/json.dict -artifact_prefix="$out/artifacts/" \
    -print_final_stats=1 "$out/corpus" fuzz/corpus
