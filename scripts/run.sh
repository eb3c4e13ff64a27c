#!/usr/bin/env bash
# Sets everything up and runs the main job: encode label masks, decode them
# back, check every pixel and report sizes and speed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$root"
"$python" examples/encode_masks.py "$@"
