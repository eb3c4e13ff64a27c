#!/usr/bin/env bash
# Sets everything up and runs the main job: a session through the pyrundle
# command line on sample label images that it makes first (segmentations of
# scikit-image's bundled photographs), all under build/demo/.
set -euo pipefail
extras="test,images,dask,coco,docs,demo"
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$root"
demo="build/demo"
rm -rf "$demo"
pyrundle="$venv/bin/pyrundle"

step() {
    echo
    echo "\$ pyrundle $*"
    "$pyrundle" "$@"
}

"$python" examples/make_samples.py "$demo/images"
step encode "$demo/images" -o "$demo/streams"
step info "$demo/streams"
step decode "$demo/streams" -o "$demo/decoded"
step verify "$demo/streams"
step show "$demo/streams/astronaut_superpixels.rndl" -o "$demo/astronaut_superpixels_preview.png"
echo
echo "checking that every decoded image holds exactly the pixels of its source"
"$python" - "$demo" <<'PY'
import sys
from pathlib import Path
import numpy as np
from pyrundle.images import load_mask
demo = Path(sys.argv[1])
for source in sorted((demo / "images").iterdir()):
    decoded = demo / "decoded" / (source.stem + ".png")
    assert np.array_equal(load_mask(source), load_mask(decoded)), source
print(f"all {len(list((demo / 'images').iterdir()))} decoded images are pixel-identical")
PY
