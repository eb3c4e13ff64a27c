#!/usr/bin/env bash
# Sets everything up and runs every test.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$root"
"$python" -m pytest "$@"
