"""The masks that the benchmarks and the example job run on.

Real label images are read in place from ``../shared/data/masks`` (8-bit)
and ``../shared/data/masks16`` (16-bit PNGs and uint32 .npy arrays),
relative to the project root, when those folders exist, by
``tests/real_masks.py``; they are never copied into the project. Synthetic
masks are made here, deterministically from a seed.
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

PROJECT_ROOT = Path(__file__).resolve().parent.parent
# The real label images are found and read by the test suite's module, so
# that the tests and the benchmarks read the same masks the same way.
if str(PROJECT_ROOT / "tests") not in sys.path:
    sys.path.append(str(PROJECT_ROOT / "tests"))
from real_masks import real_masks, real_masks16  # noqa: E402


def smooth_label_map(height: int, width: int, labels: int, seed: int) -> np.ndarray:
    """A label map of smooth blobs: each pixel takes the label of the nearest
    of a few random centres under a wavy distortion, like a segmentation of
    a natural scene."""
    rng = np.random.default_rng(seed)
    rows = np.arange(height, dtype=np.float32)[:, None]
    cols = np.arange(width, dtype=np.float32)[None, :]
    best = np.full((height, width), np.inf, dtype=np.float32)
    mask = np.zeros((height, width), dtype=np.uint8)
    for label in range(labels):
        cy, cx = rng.uniform(0, height), rng.uniform(0, width)
        wave = 40 * np.sin(rows / rng.uniform(30, 120) + cols / rng.uniform(30, 120))
        distance = np.hypot(rows - cy, cols - cx) * rng.uniform(0.6, 1.4) + wave
        closer = distance < best
        best[closer] = distance[closer]
        mask[closer] = label
    return mask


def synthetic_masks() -> dict[str, np.ndarray]:
    """Large smooth label maps, an empty mask and a noise mask."""
    rng = np.random.default_rng(7)
    return {
        "smooth_1024x2048_2labels": smooth_label_map(1024, 2048, 2, seed=1),
        "smooth_1024x2048_20labels": smooth_label_map(1024, 2048, 20, seed=2),
        "smooth_2048x2048_8labels": smooth_label_map(2048, 2048, 8, seed=3),
        "empty_1024x1024": np.zeros((1024, 1024), dtype=np.uint8),
        "noise_512x512_4labels": rng.integers(0, 4, (512, 512), dtype=np.uint8),
    }


def all_masks() -> dict[str, np.ndarray]:
    return {**real_masks(), **synthetic_masks()}


SYNTHETIC = "synthetic"


def source_class(name: str) -> str:
    """A real mask's class: its source, the file-name prefix before the
    first underscore."""
    return name.split("_", 1)[0]


def quick_selection(real, synthetic):
    """The first real mask of each class and the two smallest synthetic ones."""
    firsts = {}
    for item in real:
        firsts.setdefault(item[0], item)
    return list(firsts.values()), sorted(synthetic, key=lambda item: item[2].size)[:2]


def classed_masks(quick: bool = False) -> list[tuple[str, str, np.ndarray]]:
    """(class, name, mask) of every benchmark mask. A real mask's class is
    its source; the generated ones form the class "synthetic". Quick: see
    quick_selection."""
    real = [(source_class(name), name, mask) for name, mask in real_masks().items()]
    synthetic = [(SYNTHETIC, name, mask) for name, mask in synthetic_masks().items()]
    if quick:
        real, synthetic = quick_selection(real, synthetic)
    return real + synthetic


# The 8-bit masks widened to uint16 keep every run and edge and each label's
# order, while every label but 0 exceeds 255 (label v becomes 257·v, both
# bytes v): the same content at the wider label size.
WIDENING_FACTOR = 257
WIDENED = "widened 8-bit"


def widened(mask: np.ndarray) -> np.ndarray:
    return mask.astype(np.uint16) * np.uint16(WIDENING_FACTOR)


def widened_name(name: str) -> str:
    return f"{name}×{WIDENING_FACTOR}"


def classed_wide_masks(quick: bool = False) -> list[tuple[str, str, np.ndarray]]:
    """(class, name, mask) of every wide-label benchmark mask: the real wide
    label images (class: their source), the real 8-bit ones widened (class
    WIDENED) and the synthetic ones widened (class "synthetic"), each
    widened one named by widened_name. Quick: see quick_selection, over
    the real wide images below LARGE_PIXELS and the widened 8-bit ones
    apart."""
    wide = [(source_class(name), name, mask) for name, mask in real_masks16().items()]
    eight_bit = [(source_class(name), name, mask) for name, mask in real_masks().items()]
    synthetic = [(SYNTHETIC, name, mask) for name, mask in synthetic_masks().items()]
    if quick:
        wide, _ = quick_selection([item for item in wide if item[2].size < LARGE_PIXELS], [])
        eight_bit, synthetic = quick_selection(eight_bit, synthetic)
    return (wide + [(WIDENED, widened_name(name), widened(mask)) for _, name, mask in eight_bit]
            + [(SYNTHETIC, widened_name(name), widened(mask)) for _, name, mask in synthetic])


# Labels change every RUN_LENGTH pixels along the one line of these masks.
LINE_PIXELS, RUN_LENGTH = 2_000_000, 1000


def tall_and_wide() -> tuple[np.ndarray, np.ndarray]:
    """The same content as a LINE_PIXELS x 1 and a 1 x LINE_PIXELS mask: a
    label sequence 0, 1, ..., 255, 0, 1, ... with a new label every
    RUN_LENGTH pixels."""
    line = np.repeat(np.arange(LINE_PIXELS // RUN_LENGTH) % 256, RUN_LENGTH).astype(np.uint8)
    return line.reshape(-1, 1), line.reshape(1, -1)


def tiny_mask() -> np.ndarray:
    """An 8 x 8 mask of two labels split along the anti-diagonal."""
    return (np.add.outer(np.arange(8), np.arange(8)) >= 8).astype(np.uint8)


# Masks of at least this many pixels are the large ones of the version-2
# measurements: the 5471 x 7602 cell map, the 2448 x 2448 land-cover map and
# the 2048 x 2048 synthetic map.
LARGE_PIXELS = 4_000_000


def large_wide_masks() -> list[tuple[str, np.ndarray, np.ndarray | None]]:
    """(name, wide mask, its 8-bit form or None) of every wide-label
    benchmark mask of at least LARGE_PIXELS pixels, named as in
    classed_wide_masks; the real wide ones have no 8-bit form."""
    wide = [(name, mask, None) for name, mask in real_masks16().items()]
    eight_bit = [(widened_name(name), widened(mask), mask)
                 for name, mask in {**real_masks(), **synthetic_masks()}.items()
                 if mask.size >= LARGE_PIXELS]
    return [item for item in wide if item[1].size >= LARGE_PIXELS] + eight_bit
