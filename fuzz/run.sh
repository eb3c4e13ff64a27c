#!/usr/bin/env bash
# Runs every fuzz target (one per fuzz/targets/*_target.cpp): first on every
# regression input (fuzz/regressions/version*/: each target takes any bytes,
# so every one reaches every target), then for SECONDS seconds (default 60)
# on its corpus, with memory and input-size limits. New interesting inputs
# go to a scratch folder (fuzz/build/new/<target>), not into the committed
# corpus; a crash leaves its input in fuzz/build/ and fails the script, as
# does a regression input that fails.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
seconds="${1:-60}"
regressions=("$here"/regressions/version*/*)
for source in "$here"/targets/*_target.cpp; do
    target="$(basename "$source" _target.cpp)"
    scratch="$here/build/new/$target"
    mkdir -p "$scratch"
    echo "== fuzz_$target on the ${#regressions[@]} regression inputs"
    log="$here/build/regressions-$target.log"
    if ! "$here/build/fuzz_$target" -rss_limit_mb=2048 -timeout=10 \
            -artifact_prefix="$here/build/crash-$target-" "${regressions[@]}" >"$log" 2>&1; then
        grep -E "ERROR|SUMMARY|Running" "$log" | tail -20 >&2 || true
        echo "fuzz_$target fails a regression input (log: $log)" >&2
        exit 1
    fi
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
