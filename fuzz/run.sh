#!/usr/bin/env bash
# Runs every fuzz target (one per fuzz/targets/*_target.cpp) for SECONDS
# seconds (default 60) on its corpus, with
# memory and input-size limits. New interesting inputs go to a scratch folder
# (fuzz/build/new/<target>), not into the committed corpus; a crash leaves
# its input in fuzz/build/ and fails the script.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
seconds="${1:-60}"
for source in "$here"/targets/*_target.cpp; do
    target="$(basename "$source" _target.cpp)"
    scratch="$here/build/new/$target"
    mkdir -p "$scratch"
    echo "== fuzz_$target for ${seconds}s"
    "$here/build/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=4096 \
        -timeout=10 -dict="$here/rundle.dict" -artifact_prefix="$here/build/crash-$target-" \
        -print_final_stats=1 "$scratch" "$here/corpus/$target" 2>&1 \
        | grep -E "^(stat::number_of_executed_units|stat::new_units_added|#[0-9]+ +DONE)|ERROR|SUMMARY|Test unit written" || true
    if ls "$here"/build/crash-"$target"-* >/dev/null 2>&1; then
        echo "fuzz_$target found a crash" >&2
        exit 1
    fi
done
