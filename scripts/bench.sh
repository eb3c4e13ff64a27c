#!/usr/bin/env bash
# Sets everything up and runs the benchmark against the peer codecs; the
# report and plot land in docs/benchmark/ unless -o says otherwise. --quick
# is a development run of under a minute; --help lists the options.
set -euo pipefail
extras="test,images,dask,coco,bench"
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$root"
"$python" bench/benchmark.py "$@"
