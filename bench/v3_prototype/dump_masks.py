"""Writes the real masks (and small smooth masks of 8 x 8 to 64 x 64 pixels)
as raw rasters into a folder, with a list the prototype's harness reads:
one line per mask, "SET NAME BYTES HEIGHT WIDTH RUNS", RUNS being the
horizontal runs as a NumPy user counts them (1 + the label changes along
each row, summed over the rows)."""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

BENCH = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(BENCH))
from mask_sets import real_masks, real_masks16, smooth_label_map  # noqa: E402


def horizontal_runs(mask: np.ndarray) -> int:
    if mask.size == 0:
        return 0
    return int(mask.shape[0] + np.count_nonzero(mask[:, 1:] != mask[:, :-1]))


def small_masks() -> dict[str, np.ndarray]:
    masks = {}
    for side in (8, 32, 64):
        for labels in (2, 5, 20):
            for seed in range(3):
                masks[f"smooth_{side}x{side}_{labels}labels_{seed}"] = smooth_label_map(
                    side, side, labels, seed=100 * side + 10 * labels + seed)
    return masks


def main(folder: str) -> None:
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    lines = []
    for set_name, masks in (("one-byte", real_masks()), ("wide", real_masks16()),
                            ("small", small_masks())):
        for name, mask in masks.items():
            mask = np.ascontiguousarray(mask)
            (out / f"{name}.raw").write_bytes(mask.tobytes())
            lines.append(f"{set_name} {name} {mask.dtype.itemsize} {mask.shape[0]} "
                         f"{mask.shape[1]} {horizontal_runs(mask)}")
    (out / "list.txt").write_text("\n".join(lines) + "\n")
    print(f"{len(lines)} masks in {out}")


if __name__ == "__main__":
    main(sys.argv[1])
