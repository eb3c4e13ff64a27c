#!/usr/bin/env bash
# Sets everything up and runs the benchmarks against the peer codecs: 8-bit
# masks (benchmark.py), then wide labels and version 2 (labels16.py, which
# takes the 8-bit speed ratios from the first one's report), then every codec
# on both real mask sets (real_sets.py, some 20 minutes). Reports and plot
# land in docs/benchmark/ unless -o says otherwise. --quick is a development
# run of a minute or two each; --help lists the options (all three take the
# same ones; run labels16.py directly for its own --budget, real_sets.py for
# its --minutes, --slow-rounds and --masks).
set -euo pipefail
extras="test,browser,images,dask,coco,docs,bench"
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$root"
"$python" bench/benchmark.py "$@"
"$python" bench/labels16.py "$@"
"$python" bench/real_sets.py "$@"
