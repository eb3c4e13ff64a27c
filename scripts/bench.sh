#!/usr/bin/env bash
# Sets everything up and runs the benchmark against the peer codecs; the
# report and plot land in docs/benchmark/ unless -o says otherwise.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
"$python" -m pip install --quiet --disable-pip-version-check "$root[bench]"
cd "$root"
"$python" bench/benchmark.py "$@"
