#!/usr/bin/env bash
# Sets everything up and runs the benchmark against the peer codecs; the
# report and plot land in docs/benchmark/ unless -o says otherwise.
set -euo pipefail
extras="test,images,dask,bench"
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$root"
"$python" bench/benchmark.py "$@"
