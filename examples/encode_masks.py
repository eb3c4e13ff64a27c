"""Encode a set of label masks to rundle streams, read them back and check
every pixel; print sizes against raw and PNG and the time each step took."""

from __future__ import annotations

import argparse
import io
import sys
import time
from pathlib import Path

import numpy as np
from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
import mask_sets  # noqa: E402

import pyrundle  # noqa: E402


def png_size(mask: np.ndarray) -> int:
    buffer = io.BytesIO()
    Image.fromarray(mask).save(buffer, format="PNG", optimize=False, compress_level=6)
    return buffer.tell()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("-o", "--out", type=Path, default=Path("build/streams"),
                        help="folder for the .rndl streams (default: build/streams)")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    masks = mask_sets.all_masks()
    print(f"{'mask':<58} {'shape':>11} {'raw':>9} {'PNG':>8} {'rundle':>8} {'ratio':>7} "
          f"{'enc ms':>7} {'dec ms':>7}")
    totals = np.zeros(3, dtype=np.int64)
    for name, mask in masks.items():
        path = args.out / f"{name}.rndl"
        start = time.perf_counter()
        pyrundle.write(str(path), mask)
        encoded = time.perf_counter()
        back = pyrundle.read(str(path))
        decoded = time.perf_counter()
        if not np.array_equal(back, mask):
            print(f"MISMATCH: {name}", file=sys.stderr)
            return 1
        header = pyrundle.info(str(path))
        assert header["shape"] == mask.shape
        stream_size = path.stat().st_size
        png = png_size(mask)
        totals += (mask.nbytes, png, stream_size)
        shape = f"{mask.shape[0]}x{mask.shape[1]}"
        print(f"{name:<58} {shape:>11} {mask.nbytes:>9} {png:>8} {stream_size:>8} "
              f"{mask.nbytes / stream_size:>7.1f} {1e3 * (encoded - start):>7.2f} "
              f"{1e3 * (decoded - encoded):>7.2f}")
    print(f"{'total (' + str(len(masks)) + ' masks, all decoded exactly)':<70} "
          f"{totals[0]:>9} {totals[1]:>8} {totals[2]:>8} {totals[0] / totals[2]:>7.1f}")
    print(f"streams written to {args.out.resolve()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
