"""pyrundle.coco.from_rles on the largest real instance map (5471 x 7602,
3,481 cells) against pycocotools decoding every one of its RLEs.

Usage: coco.py [-o REPORT.md] [--rounds N] [--sample K]

The RLEs are the map's own (``to_rles``), checked to paint the map back
before anything is timed. pycocotools decodes one RLE into a full-frame
raster, so decoding all of them costs about the same per RLE: each round
times it on a seeded sample of K RLEs and scales that to all of them.
from_rles paints the whole map once per round; the two tasks run in a
shuffled order each round, and the report gives the median of the paired
ratios with their 25th-75th percentile.
"""

from __future__ import annotations

import argparse
import platform
import sys
import time
import warnings
from pathlib import Path

import numpy as np
from pycocotools import mask as coco_mask

import pyrundle.coco

sys.path.insert(0, str(Path(__file__).resolve().parent))
from mask_sets import PROJECT_ROOT  # noqa: E402
from rounds import spread  # noqa: E402

MAP = PROJECT_ROOT.parent / "shared" / "data" / "masks16" / "pciseq_ca1_cells_5471x7602.png"


def load_map() -> np.ndarray:
    from PIL import Image

    with Image.open(MAP) as image:
        return np.ascontiguousarray(np.asarray(image))


def pycocotools_decode(rles: list[dict]) -> None:
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        for rle in rles:
            coco_mask.decode(rle)


def timed(call) -> float:
    began = time.perf_counter()
    call()
    return time.perf_counter() - began


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--output", type=Path,
                        default=PROJECT_ROOT / "docs" / "benchmark" / "coco.md")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--sample", type=int, default=24)
    arguments = parser.parse_args()

    mask = load_map()
    rles = pyrundle.coco.to_rles(mask)
    if not np.array_equal(pyrundle.coco.from_rles(rles, mask.shape, dtype=mask.dtype), mask):
        raise SystemExit("from_rles does not paint the map back")
    rng = np.random.default_rng(27)
    sample = [rles[label] for label in rng.choice(list(rles), arguments.sample, replace=False)]
    for label, rle in zip(list(rles)[:3], list(rles.values())[:3]):
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", category=DeprecationWarning)
            if not np.array_equal(coco_mask.decode(rle).astype(bool), mask == label):
                raise SystemExit(f"pycocotools does not decode label {label}")

    scale = len(rles) / len(sample)
    tasks = {
        "pycocotools": lambda: pycocotools_decode(sample),
        "from_rles": lambda: pyrundle.coco.from_rles(rles, mask.shape, dtype=mask.dtype),
    }
    seconds: dict[str, list[float]] = {name: [] for name in tasks}
    for _ in range(arguments.rounds):
        for position in rng.permutation(len(tasks)):
            name = list(tasks)[position]
            seconds[name].append(timed(tasks[name]))
    coco_all = np.array(seconds["pycocotools"]) * scale
    ours = np.array(seconds["from_rles"])
    ratio, low, high = spread(list(coco_all / ours))
    lines = [
        "# COCO RLEs painted into a label map",
        "",
        f"`bench/coco.py` on `{MAP.name}` ({mask.shape[0]} x {mask.shape[1]}, "
        f"{mask.dtype}, {len(rles):,} labels besides the background), {arguments.rounds} "
        f"rounds in shuffled order; pycocotools timed on {arguments.sample} of the RLEs per "
        f"round and scaled to all {len(rles):,}. Python {platform.python_version()}, "
        f"NumPy {np.__version__}.",
        "",
        "| task | seconds (median) |",
        "|---|---|",
        f"| pycocotools `decode` of every RLE, one at a time | {np.median(coco_all):.1f} |",
        f"| `pyrundle.coco.from_rles` of the whole map | {np.median(ours):.3f} |",
        "",
        f"pycocotools' time over from_rles' time, paired per round: {ratio:.0f} "
        f"({low:.0f}-{high:.0f}).",
        "",
    ]
    arguments.output.write_text("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
